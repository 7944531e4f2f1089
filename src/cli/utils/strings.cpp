// Text helpers: the text after a marker and four-space SQL indentation.
#include "cli/utils/strings.hpp"

#include <set>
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
