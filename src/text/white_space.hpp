// Unicode white space trimmed from both ends of a header value or a command-line text. A pure
// function on views; thread-safe.
#pragma once

#include <string_view>

namespace qlr::text {

// `text` without its leading and trailing Unicode White_Space characters, matched in their UTF-8
// encodings (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). The result is a view into `text`.
std::string_view trim_white_space(std::string_view text);

}  // namespace qlr::text
