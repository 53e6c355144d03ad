// Runs the transcriptions of a call's turn pieces side by side. A piece depends on at most one
// earlier piece (the one whose last words make its prompt); every piece starts as soon as that one
// is done, and what the pieces give is taken up in piece order on the calling thread, so the
// dialog, the console and every failure read as if the pieces had run one after another.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace veltrosan::pipeline {

// Runs work(i) for i = 0 .. after.size()-1 on `workers` threads, piece i only once piece after[i]
// (always an earlier one) has finished its work, the lowest ready piece first. finish(i) runs on the
// calling thread in piece order, each as soon as pieces 0 .. i have finished their work. With one
// worker everything runs on the calling thread: work(0), finish(0), work(1), finish(1), ...
// When work(i) throws, finish is called for every piece before i, no further piece starts, the
// pieces under way are waited for, and the exception of the first failing piece is rethrown; an
// exception from finish ends the run the same way.
void run_pieces(const std::vector<std::optional<std::size_t>>& after, std::size_t workers,
                const std::function<void(std::size_t)>& work, const std::function<void(std::size_t)>& finish);

}  // namespace veltrosan::pipeline
