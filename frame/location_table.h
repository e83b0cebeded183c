// The location table of a published function's introspection code object,
// planned entry by entry from the function's `def` line, its step lines and
// the table's length. The plan is constexpr: the records check at compile
// time that a function's numbers fit (Publication, frame/publication.h), and
// the pool writes the table from the same plan at load (frame/pool.cpp), so
// the two cannot disagree.
//
// The table starts with one entry for the `def` line and has one entry for
// each step line: 3 bytes for a step 0 to 2 lines below the one before it,
// more for a longer move (a varint-coded delta and columns). Entries on the
// last line pad it to its length, 2 bytes each (3 for an odd remainder), so
// every length from the bytes of those entries on fits but that sum plus 1.
#pragma once

#include <span>

namespace tessaro::frame::location_table {

enum class EntryForm { same_line, next_line, any_line };

struct PlannedEntry {
    EntryForm form = EntryForm::same_line;
    int delta = 0;
    int units = 0;
};

inline constexpr int kBodyColumn = 4;
inline constexpr int kBodyEndColumn = 12;
inline constexpr int kMaxEntries = 512;

// Bytes of the interpreter's varint of `value` (6 bits a byte).
constexpr int varint_size(unsigned value) {
    int size = 1;
    while (value >= 64) {
        value >>= 6;
        ++size;
    }
    return size;
}

// Bytes of an entry that moves the line by any `delta`.
constexpr int any_line_size(int delta, int column, int end_column) {
    return 2 + varint_size(static_cast<unsigned>(delta < 0 ? (-delta << 1) | 1 : delta << 1)) +
           varint_size(static_cast<unsigned>(column + 1)) +
           varint_size(static_cast<unsigned>(end_column + 1));
}

// Code units (2 bytes each) of the code object of a table of `length`
// bytes: its instructions follow the table's length, in whole words.
constexpr int code_units(int length) {
    int code_bytes = 2 * length + 4;
    code_bytes -= code_bytes % 4;
    return code_bytes / 2;
}

// Bytes of the entries of the `def` line and the step lines, without padding:
// the smallest length that fits.
constexpr int smallest_length(int def_line, std::span<const int> step_lines) {
    int size = 2;
    int previous = def_line;
    for (int line : step_lines) {
        int delta = line - previous;
        previous = line;
        size += delta >= 0 && delta <= 2 ? 3 : any_line_size(delta, kBodyColumn, kBodyEndColumn);
    }
    return size;
}

// Plans a table of exactly `length` bytes covering `units` code units: the
// first line, one entry for each body step line, then entries on the last
// line that pad the table to its length. Returns the count of entries in
// `plan` (room for kMaxEntries), or -1 when none fits.
constexpr int plan(int def_line, std::span<const int> step_lines, int length, int units,
                   PlannedEntry* plan) {
    int count = 0;
    plan[count++] = {EntryForm::same_line, 0, 1};
    int previous = def_line;
    for (int line : step_lines) {
        int delta = line - previous;
        previous = line;
        if (count == kMaxEntries) {
            return -1;
        }
        plan[count++] = {delta >= 0 && delta <= 2 ? EntryForm::next_line : EntryForm::any_line,
                         delta, 1};
    }
    int padding = length - smallest_length(def_line, step_lines);
    if (padding < 0 || padding == 1) {
        return -1;
    }
    if (padding % 2 == 1) {
        if (count == kMaxEntries) {
            return -1;
        }
        plan[count++] = {EntryForm::next_line, 0, 1};
        padding -= 3;
    }
    for (; padding > 0 && count < kMaxEntries; padding -= 2) {
        plan[count++] = {EntryForm::same_line, 0, 1};
    }
    if (padding != 0 || units < count || units > 8 * count) {
        return -1;
    }
    // Spread the remaining units, each entry covering at most 8.
    int spare = units - count;
    for (int i = count - 1; i >= 0 && spare > 0; --i) {
        int extra = spare < 7 ? spare : 7;
        plan[i].units += extra;
        spare -= extra;
    }
    return count;
}

// Whether a table of `length` bytes fits the `def` line and the step lines.
constexpr bool fits(int def_line, std::span<const int> step_lines, int length) {
    PlannedEntry entries[kMaxEntries];
    return plan(def_line, step_lines, length, code_units(length), entries) >= 0;
}

}  // namespace tessaro::frame::location_table
