#pragma once
// Background jobs: each runs on a short-lived detached thread that owns its inputs, sends exactly
// one JobEvent, asks the UI for a repaint and ends. Started from the UI thread by the App.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/job_channel.h"
#include "app/job_event.h"

class Waker;
using JobSender = Channel<JobEvent>::Sender;

// load: the App's load serial, handed back in TrackLoaded with the sibling lyrics path.
void spawn_load_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path path, std::string title,
                    std::optional<std::filesystem::path> lyrics_path = std::nullopt, std::uint64_t load = 0);
void spawn_download_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path ytdlp,
                        std::string id, std::string title, std::uint64_t load = 0);
void spawn_video_search_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path ytdlp,
                            std::string query);
void spawn_install_job(JobSender tx, std::shared_ptr<Waker> waker);
void spawn_lyrics_search_job(JobSender tx, std::shared_ptr<Waker> waker, std::string text, bool automatic,
                             std::uint64_t search = 0);
// Reads a lyrics file (only a regular file) and sends LyricsFileRead with request.
void spawn_lyrics_file_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path path,
                           std::uint64_t request);
