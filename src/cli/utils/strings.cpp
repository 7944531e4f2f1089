// Text helpers: the text after a marker and four-space SQL indentation, also one that leaves
// quoted text alone.
#include "cli/utils/strings.hpp"

#include <cctype>
#include <exception>
#include <set>
#include <utility>
#include <vector>

namespace kv::cli::utils::strings {

std::string get_text_after(const std::string& string, const std::string& text) {
    auto pos = string.find(text);
    if (pos == std::string::npos) return {};
    return string.substr(pos + text.size());
}

std::vector<std::string> splitlines(const std::string& text) {
    // Python's own splitlines, so that every Unicode boundary (U+2028, 0x1C, ...) counts alike.
    py::list lines = py::str(text).attr("splitlines")();
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (auto line : lines) out.push_back(line.cast<std::string>());
    return out;
}

std::string strip(const std::string& text) {
    return py::str(text).attr("strip")().cast<std::string>();
}

std::optional<std::pair<int, int>> major_minor(const std::string& release) {
    std::size_t dot = release.find('.');
    if (dot == 0 || dot == std::string::npos) return std::nullopt;
    std::size_t end = dot + 1;
    while (end < release.size() && std::isdigit(static_cast<unsigned char>(release[end])) != 0)
        ++end;
    if (end == dot + 1) return std::nullopt;
    try {
        return std::make_pair(std::stoi(release.substr(0, dot)),
                              std::stoi(release.substr(dot + 1, end - dot - 1)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> indent_sql(const std::optional<std::string>& sql) {
    if (!sql || sql->empty()) return std::nullopt;
    std::string out;
    bool first = true;
    for (const auto& line : splitlines(*sql)) {
        if (!first) out += '\n';
        first = false;
        out += "    ";
        out += line;
    }
    return out;
}

namespace {

// How a warehouse's SQL quotes text: what opens a string literal, a quoted name or a dollar-quoted
// body, what ends it, and which comments may hold a quote character that opens nothing.
struct Quoting {
    bool backslash_in_strings = false;   // '\' escapes the next character of any string literal
    bool e_strings = false;              // E'…' takes backslash escapes (PostgreSQL, DuckDB)
    bool plain_raw_strings = false;      // r'…' takes none (Databricks)
    bool double_quoted_strings = false;  // "…" is a string literal, not a name
    bool backslash_in_names = false;     // '\' escapes the next character of a `…` name
    bool backtick_names = false;
    bool triple_quotes = false;   // '''…''' and """…"""
    bool dollar_quotes = false;   // $$…$$
    bool dollar_tags = false;     // $tag$…$tag$ too
    bool hash_comments = false;   // # to the end of the line
    bool slash_comments = false;  // // to the end of the line
    bool nested_comments = true;  // /* inside /* … */ opens a comment of its own
};

// The readings that the warehouse may take of a text: one, or two where something outside the
// SQL decides and the program does not know it. The text is indented only where every reading
// finds the same quoted text.
std::vector<Quoting> readings_of(const std::string& dialect) {
    Quoting q;
    if (dialect == "snowflake") {
        q.backslash_in_strings = q.dollar_quotes = q.slash_comments = true;
        q.nested_comments = false;
        return {q};
    }
    if (dialect == "bigquery") {
        q.backslash_in_strings = q.double_quoted_strings = q.backtick_names = true;
        q.backslash_in_names = q.triple_quotes = q.hash_comments = true;
        q.nested_comments = false;
        return {q};
    }
    if (dialect == "databricks") {
        q.backslash_in_strings = q.plain_raw_strings = q.double_quoted_strings = true;
        q.backtick_names = true;
        return {q};
    }
    // PostgreSQL and the warehouses that read SQL as it does: DuckDB, Redshift.
    q.e_strings = q.dollar_quotes = q.dollar_tags = true;
    if (dialect == "duckdb") return {q};
    Quoting other = q;
    if (dialect == "redshift") {
        // Its string literals take backslash escapes; whether its block comments nest, as
        // PostgreSQL's do, its documents do not say.
        q.backslash_in_strings = other.backslash_in_strings = true;
        other.nested_comments = false;
    } else {
        // A backslash escapes in a plain string literal where the database's
        // standard_conforming_strings is off (older installations), a setting of the server.
        other.backslash_in_strings = true;
    }
    return {q, other};
}

bool is_name_char(unsigned char c) {
    return std::isalnum(c) != 0 || c == '_' || c == '$' || c >= 0x80;
}

// A one-letter prefix of the quote at `at` (E'…', r'…'): the letter before it, itself not part
// of a longer name.
bool prefixed_by(const std::string& sql, std::size_t at, char letter) {
    if (at == 0 || std::tolower(static_cast<unsigned char>(sql[at - 1])) != letter) return false;
    return at == 1 || !is_name_char(static_cast<unsigned char>(sql[at - 2]));
}

// One past the end of the text quoted by `quote` that opens at `at`; npos when it does not close.
// A doubled quote character stands for itself.
std::size_t quoted_end(const std::string& sql, std::size_t at, char quote, bool backslash) {
    for (std::size_t i = at + 1; i < sql.size(); ++i) {
        if (backslash && sql[i] == '\\') {
            ++i;
        } else if (sql[i] == quote) {
            if (i + 1 < sql.size() && sql[i + 1] == quote)
                ++i;
            else
                return i + 1;
        }
    }
    return std::string::npos;
}

// The dollar quote that opens at `at` ("$$" or "$tag$"), or the empty text when none does.
std::string dollar_delimiter(const std::string& sql, std::size_t at, const Quoting& q) {
    if (!q.dollar_quotes || (at > 0 && is_name_char(static_cast<unsigned char>(sql[at - 1]))))
        return {};
    std::size_t i = at + 1;
    if (q.dollar_tags && i < sql.size()) {
        auto c = static_cast<unsigned char>(sql[i]);
        if (std::isalpha(c) != 0 || c == '_' || c >= 0x80)
            while (i < sql.size() && sql[i] != '$' &&
                   is_name_char(static_cast<unsigned char>(sql[i])))
                ++i;
    }
    if (i >= sql.size() || sql[i] != '$') return {};
    return sql.substr(at, i + 1 - at);
}

// Where each string literal, quoted name and dollar-quoted body of `sql` begins and ends, in
// order; none when one of them or a block comment does not close (the text is then not read
// rightly, or is no SQL). Comments are skipped: a quote character in one opens nothing.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> quoted_spans(const std::string& sql,
                                                                             const Quoting& q) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t n = sql.size();
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return k < n ? sql[k] : '\0'; };
    while (i < n) {
        char c = sql[i];
        if ((c == '-' && at(i + 1) == '-') || (q.hash_comments && c == '#') ||
            (q.slash_comments && c == '/' && at(i + 1) == '/')) {
            i = sql.find_first_of("\r\n", i);
            if (i == std::string::npos) i = n;
            continue;
        }
        if (c == '/' && at(i + 1) == '*' && !q.nested_comments) {
            std::size_t close = sql.find("*/", i + 2);
            if (close == std::string::npos) return std::nullopt;
            i = close + 2;
            continue;
        }
        if (c == '/' && at(i + 1) == '*') {
            std::size_t depth = 0;
            std::size_t k = i;
            do {
                if (k + 1 >= n) return std::nullopt;
                if (sql[k] == '/' && sql[k + 1] == '*') {
                    ++depth;
                    k += 2;
                } else if (sql[k] == '*' && sql[k + 1] == '/') {
                    --depth;
                    k += 2;
                } else {
                    ++k;
                }
            } while (depth > 0);
            i = k;
            continue;
        }
        std::size_t end = 0;
        if ((c == '\'' || c == '"') && q.triple_quotes && at(i + 1) == c && at(i + 2) == c) {
            std::string triple(3, c);
            for (std::size_t k = i + 3; k < n; ++k) {
                if (sql[k] == '\\') {
                    ++k;
                } else if (sql.compare(k, 3, triple) == 0) {
                    end = k + 3;
                    break;
                }
            }
            if (end == 0) return std::nullopt;
        } else if (c == '\'') {
            bool backslash = q.backslash_in_strings || (q.e_strings && prefixed_by(sql, i, 'e'));
            if (q.plain_raw_strings && prefixed_by(sql, i, 'r')) backslash = false;
            end = quoted_end(sql, i, c, backslash);
        } else if (c == '"') {
            bool backslash = q.double_quoted_strings && q.backslash_in_strings;
            if (q.plain_raw_strings && prefixed_by(sql, i, 'r')) backslash = false;
            end = quoted_end(sql, i, c, backslash);
        } else if (c == '`' && q.backtick_names) {
            end = quoted_end(sql, i, c, q.backslash_in_names);
        } else if (c == '$') {
            std::string delimiter = dollar_delimiter(sql, i, q);
            if (delimiter.empty()) {
                ++i;
                continue;
            }
            end = sql.find(delimiter, i + delimiter.size());
            if (end != std::string::npos) end += delimiter.size();
        } else {
            ++i;
            continue;
        }
        if (end == std::string::npos) return std::nullopt;
        spans.emplace_back(i, end);
        i = end;
    }
    return spans;
}

}  // namespace

std::optional<std::string> indent_sql_keeping_quotes(const std::optional<std::string>& sql,
                                                     const std::string& dialect) {
    if (!sql || sql->empty()) return std::nullopt;
    const std::string& text = *sql;
    std::optional<std::vector<std::pair<std::size_t, std::size_t>>> spans;
    bool first = true;
    for (const Quoting& reading : readings_of(dialect)) {
        auto found = quoted_spans(text, reading);
        // Read differently by the warehouse's readings, the text's line breaks may lie in quoted
        // text: it goes in as it stands.
        if (!found || (!first && found != spans)) return text;
        spans = std::move(found);
        first = false;
    }
    std::string out = "    ";
    auto span = spans->begin();
    std::size_t i = 0;
    while (i < text.size()) {
        if (span != spans->end() && span->first == i) {
            out.append(text, span->first, span->second - span->first);
            i = span->second;
            ++span;
            continue;
        }
        char c = text[i];
        if (c != '\r' && c != '\n') {
            out += c;
            ++i;
            continue;
        }
        i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        // A break at the very end starts no further line.
        if (i < text.size()) out += "\n    ";
    }
    return out;
}

bool has_text(py::handle value) {
    // Counted, not converted: text that is no valid UTF-8 still holds text.
    return !value.is_none() && py::len(py::str(value)) > 0;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

namespace {

std::set<std::string>& secrets() {
    static std::set<std::string> known;
    return known;
}

}  // namespace

void add_secret(const std::string& secret) {
    if (!secret.empty()) secrets().insert(secret);
}

std::string redact(std::string text) {
    for (const auto& secret : secrets()) text = replace_all(std::move(text), secret, "***");
    static const std::string marker = "token=";
    std::size_t pos = 0;
    while ((pos = text.find(marker, pos)) != std::string::npos) {
        std::size_t start = pos + marker.size();
        std::size_t end = text.find_first_of("&# \t\r\n\"'", start);
        if (end == std::string::npos) end = text.size();
        if (end > start && text.compare(start, end - start, "***") != 0)
            text.replace(start, end - start, "***");
        pos = start;
    }
    return text;
}

std::size_t char_count(const std::string& text) {
    std::size_t count = 0;
    // Every byte but a continuation byte (10xxxxxx) starts a code point.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

std::vector<std::size_t> char_offsets(const std::string& text) {
    std::vector<std::size_t> out;
    out.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back(i);
    out.push_back(text.size());
    return out;
}

std::string code_fence(const std::string& text) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (char c : text) {
        run = c == '`' ? run + 1 : 0;
        if (run > longest) longest = run;
    }
    return std::string(longest >= 3 ? longest + 1 : 3, '`');
}

void register_strings(py::module_& m) {
    m.def("get_text_after", &get_text_after, "string"_a, "text"_a);
    m.def("indent_sql", &indent_sql, "sql"_a);
}

}  // namespace kv::cli::utils::strings
