// The in-memory stream every chip core's state serialiser writes into and reads
// from. On save the serialiser grows `data` with realloc from `loc` (the caller
// frees it with free()); on load it reads from `data` + `loc` up to `len`.
#pragma once

#include <cstdint>

struct ChipStateStream {
  std::uint8_t* data = nullptr;
  std::uint32_t loc = 0;
  std::uint32_t len = 0;
  std::uint32_t malloced = 0;
  std::uint32_t initial_malloc = 0;
};
