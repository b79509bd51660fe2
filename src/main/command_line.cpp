/*
 * Turns the program's arguments into one Action: open the window with the kept arguments, show
 * help, show the version, or refuse with a message. parse returns at the first help, version or
 * unknown option, so later arguments are never examined.
 */
#include "main/command_line.h"

#include "platform/version.h"

namespace command_line {

Action parse(const std::vector<std::string>& args) {
    OpenWindow open;
    bool options_ended = false;
    for (const std::string& arg : args) {
        // Arguments passed through unchanged are: everything after "--", empty strings, words not
        // starting with '-', and "-" alone.
        if (options_ended || arg.empty() || arg[0] != '-' || arg == "-") {
            open.args.push_back(arg);
            continue;
        }
        // The "--" marker itself is not kept.
        if (arg == "--") {
            options_ended = true;
        } else if (arg == "--no-memory") {
            open.args.push_back(arg);  // the App reads it: start from the built-in defaults
        } else if (arg == "--help" || arg == "-h") {
            return ShowHelp{};
        } else if (arg == "--version" || arg == "-V") {
            return ShowVersion{};
        } else {
            // Any other argument starting with '-' refuses the whole command line and names it.
            return Refused{"tunevox: 알 수 없는 옵션이에요: " + arg + " (도움말: tunevox --help)"};
        }
    }
    return open;
}

std::string help_text() {
    // The version is appended to a std::string first, so the literals that follow can be
    // concatenated onto it.
    return std::string("튠복스 ") + TUNEVOX_VERSION +
           " — 노래방 프로그램 (karaoke player)\n"
           "\n"
           "사용법 / usage:\n"
           "  tunevox [노래 파일]              창을 열고 노래를 틀어요\n"
           "                                   open the window and play the song, if given\n"
           "  tunevox --render 입력 출력.wav [--speed 0.25~4] [--tempo 0.25~4] [--key -24~24]\n"
           "          [--rate 8000~384000] [--vocal-reduction 0~1]\n"
           "                                   창 없이 바꾼 속도·템포·키로 WAV를 만들어요\n"
           "                                   (목소리 줄이기: 가운데 목소리를 0~1만큼 빼요)\n"
           "                                   render the song to a 32-bit float WAV, no window\n"
           "                                   (vocal reduction: the centred voice, 0 to 1)\n"
           "  tunevox --no-memory [노래 파일…]  기억한 설정 없이 기본값으로 시작해요\n"
           "                                   start from the built-in defaults, keep nothing\n"
           "  tunevox --version                버전을 보여줘요 / print the version\n"
           "  tunevox --help                   이 도움말 / this help\n"
           "  --                               이후는 모두 파일 이름이에요\n"
           "                                   everything after it is a file name\n";
}

}  // namespace command_line
