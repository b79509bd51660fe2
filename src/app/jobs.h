#pragma once
// Background jobs: each runs on a short-lived detached thread that owns its inputs, sends exactly
// one JobEvent, asks the UI for a repaint and ends. Started from the UI thread by the App.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/job_channel.h"
#include "app/job_event.h"

class Waker;
using JobSender = Channel<JobEvent>::Sender;

// memory_key and queue_entry travel into the TrackLoaded event (or the Failed one, for the entry).
void spawn_load_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path path, std::string title,
                    std::string memory_key = {}, std::uint64_t queue_entry = 0);
void spawn_download_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path ytdlp, std::string id,
                        std::string title);
void spawn_video_search_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path ytdlp,
                            std::string query);
void spawn_install_job(JobSender tx, std::shared_ptr<Waker> waker);
void spawn_lyrics_search_job(JobSender tx, std::shared_ptr<Waker> waker, std::string text, bool automatic);

// Reservation queue: downloads a reserved video into the cache (no decoding); looks lyrics up ahead.
void spawn_queue_download_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path ytdlp,
                              std::uint64_t entry, std::string video_id);
void spawn_queue_lyrics_job(JobSender tx, std::shared_ptr<Waker> waker, std::uint64_t entry,
                            std::string text);
