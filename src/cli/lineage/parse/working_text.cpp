// The working text of a model's SQL: every relation name replaced by its placeholder, and the text
// lowered but for the paths of the files it names.
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "cli/lineage/parse/internal.hpp"
#include "cli/utils/strings.hpp"

namespace kv::cli::lineage::parse {

std::string substitute(std::string text, py::handle find_replace_dict, bool unquoted) {
    for (auto item : find_replace_dict.attr("items")()) {
        std::string relation = str_of(item[py::int_(0)]);
        if (unquoted) relation = erase_char(relation, '"');
        text = utils::strings::replace_all(text, relation, str_of(item[py::int_(1)]));
    }
    return text;
}

namespace {

// Whether a table function of that name reads the files its arguments name (DuckDB's read_csv,
// read_parquet, parquet_scan, glob, …).
bool reads_files(const std::string& function) {
    for (const char* head : {"read_", "parquet_", "iceberg_", "delta_"})
        if (function.starts_with(head)) return true;
    return function.ends_with("_scan") || function == "glob" || function == "sniff_csv";
}

// Whether a lowered text may name a file: a call of such a function, or a string right after FROM
// or JOIN (DuckDB reads `FROM 'data/x.csv'` as the file).
bool may_name_files(const std::string& lowered) {
    for (const char* mark :
         {"read_", "parquet_", "iceberg_", "delta_", "_scan", "glob", "sniff_csv"})
        if (lowered.find(mark) != std::string::npos) return true;
    for (std::size_t quote = lowered.find('\''); quote != std::string::npos;
         quote = lowered.find('\'', quote + 1)) {
        std::size_t end = quote;
        while (end > 0 && std::isspace(static_cast<unsigned char>(lowered[end - 1]))) --end;
        if (end >= 4 &&
            (lowered.compare(end - 4, 4, "from") == 0 || lowered.compare(end - 4, 4, "join") == 0))
            return true;
    }
    return false;
}

}  // namespace

std::string lower_keeping_paths(const std::string& text, const std::string& dialect) {
    std::string lowered = lower(text);
    if (!may_name_files(lowered)) return lowered;
    py::object tokens;
    try {
        tokens = dialect_of(dialect).attr("tokenize")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return lowered;
    }
    py::object types = token_types();
    py::object var = types.attr("VAR");
    py::object string = types.attr("STRING");
    py::object l_paren = types.attr("L_PAREN");
    BracketTokens brackets = bracket_tokens(false);
    py::list tables;
    tables.append(types.attr("FROM"));
    tables.append(types.attr("JOIN"));
    // For each open bracket, whether it holds the arguments of a function that reads files.
    std::vector<bool> in_call;
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> kept;
    py::object before = py::none();
    std::string before_text;
    for (auto token : tokens) {
        py::object type = token.attr("token_type");
        bool inside = !in_call.empty() && in_call.back();
        if (brackets.opening.contains(type)) {
            in_call.push_back(
                inside || (type.is(l_paren) && before.is(var) && reads_files(lower(before_text))));
        } else if (brackets.closing.contains(type)) {
            if (!in_call.empty()) in_call.pop_back();
        } else if (type.is(string) && (inside || (!before.is_none() && tables.contains(before)))) {
            kept.emplace_back(token.attr("start").cast<Py_ssize_t>(),
                              token.attr("end").cast<Py_ssize_t>() + 1);
        }
        before = type;
        before_text = str_of(token.attr("text"));
    }
    if (kept.empty()) return lowered;
    py::str whole(text);
    std::string out;
    Py_ssize_t at = 0;
    auto part = [&](Py_ssize_t from, Py_ssize_t to) {
        return str_of(whole[py::slice(from, to, 1)]);
    };
    for (const auto& [from, to] : kept) {
        out += lower(part(at, from)) + part(from, to);
        at = to;
    }
    return out + lower(part(at, static_cast<Py_ssize_t>(py::len(whole))));
}

}  // namespace kv::cli::lineage::parse
