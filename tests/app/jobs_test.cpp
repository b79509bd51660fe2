// The job thread's body: whatever the work throws, the job still ends with its one failure event.

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <variant>

#include "app/jobs.h"

namespace {

JobEvent lyrics_failed(std::string message) {
    return job::LyricsFailed{std::move(message)};
}

}  // namespace

TEST(Jobs, an_exception_from_the_work_becomes_a_one_line_failure_event) {
    struct Case {
        const char* name;
        std::function<JobEvent()> work;
        std::string message;
    };
    const Case cases[] = {
        {"out of memory", []() -> JobEvent { throw std::bad_alloc(); },
         "메모리가 부족해 작업을 끝내지 못했어요"},
        {"library error over two lines", []() -> JobEvent { throw std::runtime_error("bad\r\nthing"); },
         "작업 중 오류: bad  thing"},
        {"not an exception class", []() -> JobEvent { throw 42; }, "작업 중 알 수 없는 오류"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JobEvent event = run_job_work(c.work, lyrics_failed);
        ASSERT_TRUE(std::holds_alternative<job::LyricsFailed>(event));
        EXPECT_EQ(std::get<job::LyricsFailed>(event).message, c.message);
    }

    // Work that does not throw passes its event through untouched.
    const JobEvent event = run_job_work([]() -> JobEvent { return job::Failed{"own text"}; }, lyrics_failed);
    ASSERT_TRUE(std::holds_alternative<job::Failed>(event));
    EXPECT_EQ(std::get<job::Failed>(event).message, "own text");
}
