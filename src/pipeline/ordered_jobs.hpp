// Runs numbered jobs side by side while their results are taken up in number order. A job waits
// for at most one earlier job (the transcription loop: the speaker's previous turn, whose last words
// make the prompt); every job starts as soon as that one is done, and the caller sees results, console
// lines and failures in the order a run of one job after another would give them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace veltrosan::pipeline {

// Runs work(i) for i = 0 .. after.size()-1 on `workers` threads, job i only once job after[i] (always
// an earlier one) has finished its work, the lowest ready job first. finish(i) runs on the calling
// thread in job order, each as soon as jobs 0 .. i have finished their work. With one worker
// everything runs on the calling thread: work(0), finish(0), work(1), finish(1), ...
// When work(i) throws, finish is called for every job before i, no later job starts, the jobs under
// way are waited for, and the exception of the first failing job is rethrown; an exception from
// finish ends the run the same way.
void run_ordered_jobs(const std::vector<std::optional<std::size_t>>& after, std::size_t workers,
                      const std::function<void(std::size_t)>& work,
                      const std::function<void(std::size_t)>& finish);

}  // namespace veltrosan::pipeline
