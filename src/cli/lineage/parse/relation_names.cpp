// Placeholders turned back into the real relation names wherever the SQL reaches a user: the text
// a problem record shows, an error's message and its excerpts, a rendered tree or expression.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/lineage/parse/internal.hpp"
#include "cli/utils/strings.hpp"

namespace kv::cli::lineage::parse {

namespace {

// The relation name that stands for each placeholder, as the branch of `dialect` writes it into
// the working text: matched without double quotes and in upper case for Snowflake, in lower case
// for the dialects whose text is lowered, as written for BigQuery and Databricks. Of two relations
// with one placeholder the later one wins. Only placeholders that occur in `text` are kept.
std::vector<std::pair<std::string, std::string>> relations_in(const std::string& text,
                                                              py::handle find_replace_dict,
                                                              const std::string& dialect) {
    std::vector<std::pair<std::string, std::string>> found;
    for (auto item : find_replace_dict.attr("items")()) {
        std::string placeholder = str_of(item[py::int_(1)]);
        if (placeholder.empty() || text.find(placeholder) == std::string::npos) continue;
        std::string relation = str_of(item[py::int_(0)]);
        if (dialect == "snowflake")
            relation = upper(erase_char(relation, '"'));
        else if (dialect != "bigquery" && dialect != "databricks")
            relation = lower(relation);
        auto same = std::find_if(found.begin(), found.end(),
                                 [&](const auto& pair) { return pair.first == placeholder; });
        if (same != found.end())
            same->second = relation;
        else
            found.emplace_back(placeholder, relation);
    }
    // The longest first, so that a placeholder that begins another never cuts it.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return found;
}

struct Span {
    std::size_t start;
    std::size_t end;
    const std::string* relation;
};

// Where the placeholders of `relations` stand in `text`, left to right, none overlapping; each
// span points into `relations`.
std::vector<Span> placeholder_spans(
    const std::string& text, const std::vector<std::pair<std::string, std::string>>& relations) {
    std::vector<Span> spans;
    for (std::size_t i = 0; i < text.size();) {
        bool found = false;
        for (const auto& [placeholder, relation] : relations) {
            if (text.compare(i, placeholder.size(), placeholder) == 0) {
                spans.push_back({i, i + placeholder.size(), &relation});
                i += placeholder.size();
                found = true;
                break;
            }
        }
        if (!found) ++i;
    }
    return spans;
}

// The part [from, to) of `text` with the placeholders of `spans` (which none of its ends cuts)
// turned into relation names.
std::string named_part(const std::string& text, std::size_t from, std::size_t to,
                       const std::vector<Span>& spans) {
    std::string out;
    std::size_t at = from;
    for (const auto& span : spans) {
        if (span.start < from || span.end > to) continue;
        out.append(text, at, span.start - at);
        out += *span.relation;
        at = span.end;
    }
    out.append(text, at, to - at);
    return out;
}

}  // namespace

std::string with_relation_names(const std::string& text, py::handle find_replace_dict,
                                const std::string& dialect) {
    auto relations = relations_in(text, find_replace_dict, dialect);
    if (relations.empty()) return text;
    return named_part(text, 0, text.size(), placeholder_spans(text, relations));
}

namespace {

// The parser's excerpt of the working text around a fault, as the record shows it: its ends moved
// out to the edges of any placeholder they cut, and every placeholder turned into its relation
// name. None when the excerpt is not in the working text.
std::optional<std::string> excerpt_with_relation_names(const std::string& v_new,
                                                       const std::string& excerpt,
                                                       py::handle find_replace_dict,
                                                       const std::string& dialect) {
    std::size_t from = v_new.find(excerpt);
    if (from == std::string::npos) return std::nullopt;
    std::size_t to = from + excerpt.size();
    auto relations = relations_in(v_new, find_replace_dict, dialect);
    auto spans = placeholder_spans(v_new, relations);
    for (const auto& span : spans) {
        if (span.start < from && from < span.end) from = span.start;
        if (span.start < to && to < span.end) to = span.end;
    }
    return named_part(v_new, from, to, spans);
}

}  // namespace

std::string message_with_relation_names(py::handle error, const std::string& v_new,
                                        const std::string& v_text, py::handle find_replace_dict,
                                        const std::string& dialect) {
    std::string message = py::str(error);
    const std::string mark = "\033[4m";
    const std::string unmark = "\033[0m";
    py::object details = py::getattr(error, "errors", py::none());
    if (py::isinstance<py::list>(details)) {
        for (auto detail : details) {
            if (!py::isinstance<py::dict>(detail)) continue;
            py::dict parts = py::reinterpret_borrow<py::dict>(detail);
            if (!parts.contains("start_context") || !parts.contains("highlight") ||
                !parts.contains("end_context"))
                continue;
            std::string before = str_of(parts["start_context"]);
            std::string marked = str_of(parts["highlight"]);
            std::string after = str_of(parts["end_context"]);
            std::string shown = before + mark + marked + unmark + after;
            std::size_t at = message.find(shown);
            if (at == std::string::npos) continue;
            std::string plain = before + marked + after;
            auto mapped = excerpt_with_relation_names(v_new, plain, find_replace_dict, dialect);
            message.replace(at, shown.size(), mapped ? *mapped : plain);
        }
    }
    message =
        utils::strings::replace_all(utils::strings::replace_all(message, mark, ""), unmark, "");
    // The tokenizer quotes its excerpt: "Error tokenizing '…'", maybe followed by ": " and why.
    const std::string tokenizing = "Error tokenizing '";
    if (message.starts_with(tokenizing)) {
        std::vector<std::size_t> ends;
        if (message.ends_with("'")) ends.push_back(message.size() - 1);
        for (std::size_t at = message.rfind("': "); at != std::string::npos && at > 0;
             at = message.rfind("': ", at - 1))
            if (at >= tokenizing.size()) ends.push_back(at);
        for (std::size_t end : ends) {
            std::string context = message.substr(tokenizing.size(), end - tokenizing.size());
            auto mapped = excerpt_with_relation_names(v_new, context, find_replace_dict, dialect);
            if (!mapped) continue;
            message = tokenizing + *mapped + message.substr(end);
            break;
        }
    }
    message = with_relation_names(message, find_replace_dict, dialect);
    // Whatever excerpt is left holding part of a placeholder goes: the first line stays.
    if (message.find(kSeparator) != std::string::npos &&
        v_text.find(kSeparator) == std::string::npos) {
        std::size_t line_end = message.find('\n');
        if (line_end != std::string::npos) message.erase(line_end);
    }
    return message;
}

std::string render_with_relation_names(py::handle tree, py::handle find_replace_dict,
                                       const std::string& dialect, bool within_query) {
    drop_generated_aliases(tree);
    std::string placeholder_sql = py::str(tree.attr("sql")("dialect"_a = dialect));
    auto relations = relations_in(placeholder_sql, find_replace_dict, dialect);
    if (relations.empty()) return placeholder_sql;
    py::dict parts_of;
    for (const auto& [placeholder, relation] : relations)
        parts_of[py::str(placeholder)] = exp().attr("to_table")(relation, "dialect"_a = dialect);
    py::dict unaliased;
    if (within_query) unaliased = py::dict(parts_of.attr("copy")());
    for (auto table : py::list(tree.attr("find_all")(exp().attr("Table")))) {
        py::str name(table.attr("name"));
        if (!parts_of.contains(name)) continue;
        py::object relation = parts_of[name];
        for (const char* part : {"this", "db", "catalog"}) {
            py::object value = relation.attr("args").attr("get")(part);
            table.attr("set")(part, value.is_none() ? value : value.attr("copy")());
        }
        if (py::str(table.attr("alias")).equal(name)) {
            table.attr("set")("alias", py::none());
            unaliased[name] = relation;
        }
    }
    if (py::len(unaliased) > 0) {
        for (auto column : py::list(tree.attr("find_all")(exp().attr("Column")))) {
            py::str qualifier(column.attr("table"));
            if (!unaliased.contains(qualifier)) continue;
            py::object relation = unaliased[qualifier];
            column.attr("set")("table", relation.attr("this").attr("copy")());
            for (const char* part : {"db", "catalog"}) {
                py::object value = relation.attr("args").attr("get")(part);
                column.attr("set")(part, value.is_none() ? value : value.attr("copy")());
            }
        }
    }
    // Whatever still holds a placeholder (a string literal the substitution reached) reads as
    // the text did before it.
    return with_relation_names(py::str(tree.attr("sql")("dialect"_a = dialect)), find_replace_dict,
                               dialect);
}

std::string expression_with_relation_names(py::handle expression, py::handle find_replace_dict,
                                           const std::string& dialect) {
    return render_with_relation_names(expression.attr("copy")(), find_replace_dict, dialect, true);
}

}  // namespace kv::cli::lineage::parse
