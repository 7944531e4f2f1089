// The model's working text parsed as the library's `maybe_parse` parses it, its first statement,
// with a missing list item refused as every warehouse refuses it.
#include <string>

#include "cli/lineage/parse/internal.hpp"
#include "py/errors.hpp"

namespace kv::cli::lineage::parse {

namespace {

// The parser passes over a list item that is missing (`select id,, name`, `f(,a)`), which every
// warehouse refuses: such a model is a parse error, shown where the second comma stands.
void refuse_missing_items(py::handle tokens, py::handle parser, const std::string& text) {
    py::object types = token_types();
    py::object comma = types.attr("COMMA");
    py::list openers = bracket_tokens(true).opening;
    openers.append(comma);
    openers.append(types.attr("SELECT"));
    py::str token_type("token_type");
    py::object before = py::none();
    for (auto token : tokens) {
        py::object type = token.attr(token_type);
        if (type.is(comma) && !before.is_none() && openers.contains(before)) {
            parser.attr("reset")();
            parser.attr("sql") = text;
            parser.attr("raise_error")("Expecting an expression before ','", token);
        }
        before = type;
    }
}

}  // namespace

py::object parse_sql(const std::string& text, const std::string& dialect) {
    py::object dialect_object = dialect_of(dialect);
    py::object tokens = dialect_object.attr("tokenize")(text);
    py::object parser = dialect_object.attr("parser")();
    refuse_missing_items(tokens, parser, text);
    py::list statements = parser.attr("parse")(tokens, text);
    if (statements.size() == 0 || statements[0].is_none())
        err::raise(imports::sqlglot_errors().attr("ParseError"),
                   "No expression was parsed from '" + text + "'");
    return statements[0];
}

}  // namespace kv::cli::lineage::parse
