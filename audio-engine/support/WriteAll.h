#pragma once

#include <cstddef>

// Writes every byte to the descriptor, going on after a signal interrupts a
// write; false when a write fails, with the rest left unwritten. Uses only
// write(2), so the signal and crash handlers may call it. Any thread.
bool writeAll (int fd, const char* data, std::size_t size);
