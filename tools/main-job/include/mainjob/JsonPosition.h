#pragma once

// Where things lie in a JSON text, for errors a person can act on: the line
// and column of a byte, and of the value a path names.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hushcaster::mainjob {

struct TextPosition {
    std::size_t line = 1, column = 1; // both from 1; columns count bytes
};

// The line and column of byte `offset` of `text` (past the end: its end).
TextPosition positionOf(std::string_view text, std::size_t offset);

// The position of the value that `path` names in the JSON text: object
// members by name, list items by index, as in "devices[0].source.noise.gainDb"
// or "seconds". Nothing when the text does not hold that value.
std::optional<TextPosition> positionOfValue(std::string_view text, std::string_view path);

// "line 3, column 14".
std::string describe(const TextPosition& position);

} // namespace hushcaster::mainjob
