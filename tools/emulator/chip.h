// SPDX-License-Identifier: MIT
// The emulated AT89Cx051: its flash, and what each command does to it.
//
// Flash cells are programmed the way real flash is: programming can only
// clear bits (a cell becomes old AND new), and only an erase sets them all
// back to 0xFF. The programmer feeds the chip's address counter one step
// per payload byte, starting at 0; the counter has just enough bits for the
// chip, so a payload longer than the flash wraps to address 0 and programs
// the start a second time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

using bytes = std::vector<unsigned char>;

struct chip_model {
    const char *name;
    std::size_t flash_size;
};

constexpr chip_model chip_models[] = {
    {"AT89C1051", 1024},
    {"AT89C2051", 2048},
    {"AT89C4051", 4096},
};
constexpr unsigned char erased = 0xFF;

// The model named "1051", "AT89C1051" and so on; nullptr if none is.
const chip_model *find_model(std::string_view name);

struct verify_result {
    std::size_t mismatches = 0;
    // The first mismatch: its payload byte, and the address it was compared
    // at, which differs once the payload has wrapped.
    std::size_t offset = 0, address = 0;
    unsigned char in_flash = 0, sent = 0;
};

class chip {
  public:
    // A chip whose flash lives in path ("" for none). A missing file is a
    // new, erased chip. Throws if the file cannot be read or is of another
    // size than the chip's flash, or if its folder cannot be written.
    chip(const chip_model &model, std::string path);

    const chip_model &model() const { return model_; }
    const bytes &flash() const { return flash_; }

    void erase();
    void program(const bytes &payload);
    verify_result verify(const bytes &payload) const;

    // Writes the flash file whole or not at all: a temporary file of a name
    // of its own beside it, synced, then renamed over it. Throws on a
    // failure, with the temporary file gone.
    void save() const;

  private:
    void writable_folder() const;

    const chip_model &model_;
    std::string path_;
    bytes flash_;
};
