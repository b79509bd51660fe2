# The neural suppressor's weights are compiled into the mic library, so the installed program needs
# no extra file: a byte array is generated from neural_suppressor_weights.bin whenever it changes.
set(NEURAL_WEIGHTS_BIN ${CMAKE_CURRENT_SOURCE_DIR}/neural_suppressor_weights.bin)
set(NEURAL_WEIGHTS_CPP ${CMAKE_CURRENT_BINARY_DIR}/neural_weights_data.cpp)
add_custom_command(
  OUTPUT ${NEURAL_WEIGHTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${NEURAL_WEIGHTS_BIN} -DOUTPUT=${NEURAL_WEIGHTS_CPP}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/neural_weights_embed.cmake
  DEPENDS ${NEURAL_WEIGHTS_BIN} ${CMAKE_CURRENT_SOURCE_DIR}/neural_weights_embed.cmake
  COMMENT "Embedding the noise suppressor weights"
  VERBATIM)
target_sources(mic PRIVATE ${NEURAL_WEIGHTS_CPP})
target_link_libraries(mic PRIVATE PkgConfig::FFTW3F Threads::Threads)
