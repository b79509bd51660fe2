#pragma once
// Background jobs: each runs on a short-lived detached thread that owns its inputs, sends exactly
// one JobEvent, asks the UI for a repaint and ends. Started from the UI thread by the App.

#include <filesystem>
#include <memory>
#include <string>

#include "app/job_channel.h"
#include "app/job_event.h"

class Waker;
using JobSender = Channel<JobEvent>::Sender;

void spawn_load_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path path, std::string title);
void spawn_download_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path ytdlp, std::string id,
                        std::string title);
void spawn_video_search_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path ytdlp,
                            std::string query);
void spawn_install_job(JobSender tx, std::shared_ptr<Waker> waker);
void spawn_lyrics_search_job(JobSender tx, std::shared_ptr<Waker> waker, std::string text, bool automatic);
// Recording: decodes a take for "들어보기"; shows a folder in the file manager.
void spawn_take_load_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path path);
void spawn_open_folder_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path folder);
