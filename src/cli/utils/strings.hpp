// Text helpers: the text after a marker and four-space SQL indentation, also one that leaves
// quoted text alone (kestrovan.cli.utils.strings).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/common.hpp"

namespace kv::cli::utils::strings {

// Unicode case mappings, as Python applies them.
inline std::string upper(const std::string& text) {
    return py::str(text).attr("upper")().cast<std::string>();
}
inline std::string lower(const std::string& text) {
    return py::str(text).attr("lower")().cast<std::string>();
}

// The rest of `string` after the first occurrence of `text`; empty when it does not occur.
std::string get_text_after(const std::string& string, const std::string& text);

// Four spaces before every line (Python's line boundaries), joined by "\n"; none for an absent or
// empty text.
std::optional<std::string> indent_sql(const std::optional<std::string>& sql);

// indent_sql for SQL that must run as written, in `dialect` (a DBTDialect value): four spaces
// after each line break that lies outside quoted text, where a line feed, a carriage return or the
// two together are the breaks (what ends a line comment; another Unicode boundary is left as it
// is); outside quoted text each becomes a line feed, as in indent_sql. String literals, quoted
// names and dollar-quoted bodies keep every character, their line breaks included. Block comments
// nest where the warehouse nests them (PostgreSQL, DuckDB, Databricks), not in BigQuery and
// Snowflake. A text whose quoted text or block comment does not close is returned as it stands,
// and so is one that the warehouse may read in two ways that find different quoted text: in
// PostgreSQL a backslash in a string literal, which escapes where the server's
// standard_conforming_strings is off; in Redshift nested block comments. None for an absent or
// empty text.
std::optional<std::string> indent_sql_keeping_quotes(const std::optional<std::string>& sql,
                                                     const std::string& dialect);

// Python's str.splitlines(): every Unicode line boundary, no empty trailing line.
std::vector<std::string> splitlines(const std::string& text);

// Python's str.strip() on Unicode white space.
std::string strip(const std::string& text);

// A value that holds text: neither None nor the empty text.
bool has_text(py::handle value);

// The major and minor numbers that a release text starts with ("1.8", "1.8.10", "1.8.0b1"); none
// for a text that does not start with two dot-separated numbers.
std::optional<std::pair<int, int>> major_minor(const std::string& release);

// Every non-overlapping occurrence of `from` replaced by `to`, left to right.
std::string replace_all(std::string text, const std::string& from, const std::string& to);

// Secrets (tokens) that must never leave the process in clear: once registered, `redact` replaces
// each of them, and every "token=" query value, by "***" in any text about to be sent or shown.
void add_secret(const std::string& secret);
std::string redact(std::string text);

// Length of UTF-8 text in characters (code points), as Python's len() counts it.
std::size_t char_count(const std::string& text);

// Where each character of UTF-8 `text` begins, in bytes: entry i for the character that Python's
// str index i names, then one more entry, the text's size. A position that counts characters (as
// those of the SQL library's tokens do) becomes a byte offset into the text through it.
std::vector<std::size_t> char_offsets(const std::string& text);

// The Markdown code fence that nothing in `text` can close: "```", or one backtick more than the
// longest run of backticks in the text where that run is three or more.
std::string code_fence(const std::string& text);

void register_strings(py::module_& m);

}  // namespace kv::cli::utils::strings
