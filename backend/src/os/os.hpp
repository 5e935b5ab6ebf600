// The operating system's side of errors, files and the heap, shared by the backend and the
// desktop program: the two renderings of an error number that every message of the system uses,
// the one whole-file read (which keeps the error number and the step that failed, so each caller
// words the failure itself), and the allocator's policy: thresholds fixed once at start-up, and
// one hand-back of free heap pages for a large piece of work that has just ended.
#pragma once

#include <boost/system/result.hpp>

#include <string>

namespace zelvo::os {

// The system's description of an error number: "No space left on device".
std::string error_message(int error_number);
// The description with its number: "No space left on device (os error 28)".
std::string error_text(int error_number);

struct ReadError {
    enum class Step { open, read } step;
    int error_number;
};

// Every byte of the file at path, read until its end: the size found at the open only sizes the
// buffer, as the file may change meanwhile. An interrupted read is retried.
boost::system::result<std::string, ReadError> read_whole_file(const char* path);

// Fixes the allocator's mmap and trim thresholds at 128 KiB instead of letting them follow the
// largest buffer freed, so a large transient buffer is given back when it is freed. Called at the
// start of main, before any thread starts and before the allocations that would move them.
void fix_allocator_thresholds();

// Hands the heap's free pages back to the system, on a thread of its own, and returns at once. The
// allocator keeps what a large piece of work freed for later use, in every thread's arena; after
// a large upload that is hundreds of MB the process would hold until it ends. Giving them back
// takes about a tenth of a second per 600 MB, too long for a thread that serves connections. A
// call while a release still waits to start is covered by that release.
void release_free_memory();

} // namespace zelvo::os
