// Problem kinds and the problem record of one node.
#include "cli/lib/errors.hpp"

#include <string>

#include "py/enums.hpp"
#include "py/imports.hpp"

namespace kv::cli::lib::errors {

namespace {

// The enum and any lookup through KestrovanErrorType() come from this module's attributes, so they
// resolve only after register_errors has installed them there.
constexpr const char* kModule = "kestrovan.cli.lib.errors";

// The SQL of a context: absent SQL gives the empty context.
using Sql = typing::Named<"str | None">;
// The optimiser rules applied to that SQL; only their names are read.
using Rules = typing::Named<"collections.abc.Iterable[collections.abc.Callable[..., typing.Any]]">;
using Context = typing::Named<"dict[str, str]">;

}  // namespace

// Looked up on every call rather than cached.
py::object KestrovanErrorType() { return imports::module(kModule).attr("KestrovanErrorType"); }

py::object error_type(const char* member) { return KestrovanErrorType().attr(member); }

py::object make_error(py::object node_id, const char* type_member, py::object msg,
                      py::object dialect) {
    // py::cast wraps the struct in its bound Python class, so register_errors must already have
    // run; context keeps its default None until attach_context.
    return py::cast(KestrovanCliError{std::move(node_id), error_type(type_member), std::move(msg),
                                      std::move(dialect)});
}

py::dict KestrovanCliError::to_dict() const {
    py::dict out;
    out["node_id"] = node_id;
    // The member's text rather than the member, e.g. "FileNotFoundError" for FILE_NOT_FOUND, so
    // the dict holds only plain values.
    out["type"] = type.attr("value");
    out["msg"] = msg;
    out["dialect"] = dialect;
    out["context"] = context;
    return out;
}

void KestrovanCliError::attach_context(py::handle sql, py::handle func_rules, bool format_sql) {
    // Replaces any earlier context outright: a failed build leaves {}, not the previous context.
    context = build_sqlglot_context(sql, func_rules, format_sql);
}

py::object format_jinja_sql(py::handle sql) {
    py::object format_string = imports::sqlfmt_api().attr("format_string");
    // Mode() with no arguments gives sqlfmt's default settings.
    py::object mode = imports::sqlfmt_mode().attr("Mode")();
    py::object sqlfmt_error = imports::sqlfmt_exception().attr("SqlfmtError");
    try {
        return format_string(sql, mode);
    } catch (py::error_already_set& e) {
        // Only sqlfmt's own error falls back to the caller's text, taken as a new reference; any
        // other exception propagates to the caller.
        if (e.matches(sqlfmt_error)) return py::reinterpret_borrow<py::object>(sql);
        throw;
    }
}

py::dict build_sqlglot_context(py::handle sql, py::handle func_rules, bool format_sql) {
    try {
        // None or any non-text SQL gives the empty context before the rules are read.
        if (!py::isinstance<py::str>(sql)) return py::dict();
        // The lines stay Python text: SQL read with surrogate escapes has no UTF-8 form, and its
        // context must still be built rather than fail.
        py::list kept;
        // Whitespace-only lines are dropped and the rest keep their indentation: "select 1\n
        // \nfrom t" becomes "select 1\nfrom t".
        for (auto line : sql.attr("splitlines")())
            if (py::len(line.attr("strip")()) != 0) kept.append(line);
        py::object sql_text = py::str("\n").attr("join")(kept);
        if (format_sql) sql_text = format_jinja_sql(sql_text);
        py::list names;
        // Each rule must have __name__; one without it raises AttributeError, which the handler
        // below turns into {}.
        for (auto rule : func_rules) names.append(rule.attr("__name__"));
        std::string rules = py::str(imports::json().attr("dumps")(names));
        // json.dumps of ["a", "b"] gives ["a", "b"] with quotes; erasing every double quote leaves
        // [a, b].
        std::erase(rules, '"');
        py::dict context;
        context["sql"] = sql_text;
        context["adj_rules"] = rules;
        return context;
    } catch (py::error_already_set& e) {
        // An interrupt or an exit request is no failure to build the context: it goes on.
        if (!e.matches(PyExc_Exception)) throw;
        // Any ordinary Exception, including a missing rule name or a non-sqlfmt error from
        // formatting, yields the empty context.
        return py::dict();
    }
}

py::str node_not_found(py::handle node_id) {
    return py::str("Node not found in the model graph: " + str_of(node_id));
}

py::list error_forms(py::handle errors) {
    py::list forms;
    // None gives an empty list; any other iterable must yield objects with a to_dict method.
    if (!errors.is_none())
        for (auto record : errors) forms.append(record.attr("to_dict")());
    return forms;
}

void register_errors(py::module_& m) {
    // Each pair is a member name and its text; records store the member and to_dict emits the
    // text.
    enums::make_str_enum(m, "KestrovanErrorType",
                         {{"FILE_NOT_FOUND", "FileNotFoundError"},
                          {"DATABASE_ERROR", "DatabaseError"},
                          {"OPTIMIZE_ERROR", "OptimizeError"},
                          {"PARSE_ERROR", "ParseError"},
                          {"CYCLE_ERROR", "CycleError"},
                          {"NO_CONTENTS_ERROR", "NoContentsError"},
                          {"MISCELLANEOUS_ERROR", "MiscellaneousError"}});

    // The Python constructor takes the five fields in struct order, with context defaulting to
    // None.
    py::class_<KestrovanCliError>(m, "KestrovanCliError")
        .def(py::init([](decltype(KestrovanCliError::node_id) node_id,
                         decltype(KestrovanCliError::type) type,
                         decltype(KestrovanCliError::msg) msg,
                         decltype(KestrovanCliError::dialect) dialect,
                         decltype(KestrovanCliError::context) context) {
                 return KestrovanCliError{std::move(node_id), std::move(type), std::move(msg),
                                          std::move(dialect), std::move(context)};
             }),
             "node_id"_a, "type"_a, "msg"_a, "dialect"_a, "context"_a = py::none())
        .def_readwrite("node_id", &KestrovanCliError::node_id)
        .def_readwrite("type", &KestrovanCliError::type)
        .def_readwrite("msg", &KestrovanCliError::msg)
        .def_readwrite("dialect", &KestrovanCliError::dialect)
        .def_readwrite("context", &KestrovanCliError::context)
        .def(
            "to_dict", [](const KestrovanCliError& e) -> typing::Named<"dict[str, typing.Any]"> {
                return e.to_dict();
            })
        .def(
            "attach_context",
            [](KestrovanCliError& e, Sql sql, Rules func_rules, bool format_sql) {
                e.attach_context(sql, func_rules, format_sql);
            },
            "sql"_a, "func_rules"_a, "format_sql"_a = false)
        .def("__repr__",
             [](const KestrovanCliError& e) { return py::repr(e.to_dict()).cast<std::string>(); })
        .def(py::pickle(
            [](const KestrovanCliError& e) {
                // The pickled state is the five fields in the constructor's order, so the loader
                // below rebuilds them positionally.
                return py::make_tuple(e.node_id, e.type, e.msg, e.dialect, e.context);
            },
            [](py::tuple t) {
                // A tuple of any other length is refused rather than partly unpacked.
                if (t.size() != 5) throw std::runtime_error("invalid KestrovanCliError state");
                return KestrovanCliError{t[0], t[1], t[2], t[3], t[4]};
            }));

    m.def(
        "build_sqlglot_context",
        [](Sql sql, Rules func_rules, bool format_sql) -> Context {
            // The returned dict is empty or holds exactly the "sql" and "adj_rules" keys, both
            // text, matching the declared dict[str, str].
            return build_sqlglot_context(sql, func_rules, format_sql);
        },
        "sql"_a, "func_rules"_a, "format_sql"_a = false);
    m.def(
        "format_jinja_sql",
        [](typing::Named<"str"> sql) -> typing::Named<"str"> { return format_jinja_sql(sql); },
        "sql"_a);
}

}  // namespace kv::cli::lib::errors
