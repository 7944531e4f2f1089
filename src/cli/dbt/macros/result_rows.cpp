// The result file's rows as dbt 1.6 to 1.8 write them, whatever dbt runs the macro: dbt 1.5 in
// this process gets their type for whole numbers while the macro runs, and before dbt 1.5 the macro
// writes its rows itself.
#include "cli/dbt/macros/internal.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::dbt::macros {

WholeNumbersKept::WholeNumbersKept(py::object proj) {
    // Before dbt 1.5 the macro runs in a dbt child process, out of reach.
    if (!py::getattr(proj, "dbt1_5", py::bool_(false)).cast<bool>()) return;
    py::object helper;
    try {
        helper = imports::module("dbt.clients.agate_helper");
    } catch (py::error_already_set& e) {
        // dbt 1.8 has the type in another package and no such module.
        if (!e.matches(PyExc_ImportError)) throw;
        return;
    }
    if (py::hasattr(helper, "Integer") || !py::hasattr(helper, "build_type_tester") ||
        !py::hasattr(helper, "DEFAULT_TYPE_TESTER"))
        return;
    py::object original = helper.attr("build_type_tester");
    py::object default_tester = helper.attr("DEFAULT_TYPE_TESTER");
    py::object whole = whole_number_type()("null_values"_a = py::make_tuple("null", ""));
    py::object type_tester = imports::module("agate").attr("TypeTester");
    py::cpp_function build(
        [original, whole, type_tester](py::args args, py::kwargs kwargs) {
            py::object tester = original(*args, **kwargs);
            py::list types;
            types.append(whole);
            for (auto type : tester.attr("_possible_types")) types.append(type);
            return type_tester("force"_a = tester.attr("_force"), "limit"_a = tester.attr("_limit"),
                               "types"_a = types);
        },
        py::name("build_type_tester"));
    py::object tester = build(py::tuple());
    helper.attr("build_type_tester") = build;
    helper.attr("DEFAULT_TYPE_TESTER") = tester;
    helper_ = helper;
    original_ = original;
    default_tester_ = default_tester;
}

WholeNumbersKept::~WholeNumbersKept() {
    if (!helper_) return;
    // Plain module attributes: setting them runs no Python code; an error is cleared, never
    // raised from a destructor.
    if (PyObject_SetAttrString(helper_.ptr(), "build_type_tester", original_.ptr()) != 0)
        PyErr_Clear();
    if (PyObject_SetAttrString(helper_.ptr(), "DEFAULT_TYPE_TESTER", default_tester_.ptr()) != 0)
        PyErr_Clear();
}

py::object WholeNumbersKept::whole_number_type() {
    py::object data_types = imports::module("agate.data_types");
    py::dict members;
    members["__module__"] = "kestrovan.cli.dbt.macros";
    py::object cls = imports::builtins().attr("type")(
        "Integer", py::make_tuple(data_types.attr("DataType")), members);
    cls.attr("cast") = py::cpp_function(
        [](py::object, py::object d) -> py::object {
            if (d.is_none() || Py_IS_TYPE(d.ptr(), &PyLong_Type)) return d;
            err::raise(imports::module("agate.exceptions").attr("CastError"),
                       "Can not parse value \"" + str_of(d) + "\" as Integer.");
        },
        py::name("cast"), py::is_method(cls));
    cls.attr("jsonify") = py::cpp_function([](py::object, py::object d) { return d; },
                                           py::name("jsonify"), py::is_method(cls));
    return cls;
}

// Before dbt 1.5 the macro runs in a dbt child process, whose result writer reads every number of
// a query result as a decimal and writes it as a float: an integer column comes out as 1.0, 2.0,
// and an integer beyond 2**53 loses its last digits. The decimal that an integer became is exact,
// and only such a decimal has no digits after its point (one made of a float always has some:
// "3.0", "1E+16"). In place of the template's writer the macro then writes the columns whose values
// are all such decimals as integers and every other value as dbt's writer does, in one JSON text
// that dbt's writer carries as the name of the first row's only column (dbt writes files no other
// way). The program writes the rows out of it as dbt 1.6 to 1.8 write the same rows. A DECIMAL
// column of scale 0 cannot be told from integers there: it comes out as integers.
const char* const kRowsHandedOver =
    "{%- set kv_whole = [] -%}"
    "{%- for kv_column in results.columns -%}"
    "{%- set kv_seen = namespace(whole=true) -%}"
    "{%- for kv_value in kv_column.values() -%}"
    "{%- if kv_value is not none and (kv_value.as_tuple is not defined"
    " or kv_value.as_tuple().exponent != 0) -%}"
    "{%- set kv_seen.whole = false -%}"
    "{%- endif -%}"
    "{%- endfor -%}"
    "{%- do kv_whole.append(kv_seen.whole) -%}"
    "{%- endfor -%}"
    "{%- set kv_rows = [] -%}"
    "{%- for kv_row in results.rows -%}"
    "{%- set kv_values = [] -%}"
    "{%- for kv_value in kv_row -%}"
    "{%- if kv_value is none -%}"
    "{%- do kv_values.append(none) -%}"
    "{%- elif kv_whole[loop.index0] -%}"
    "{%- do kv_values.append(kv_value | int) -%}"
    "{%- else -%}"
    "{%- do kv_values.append(results.column_types[loop.index0].jsonify(kv_value)) -%}"
    "{%- endif -%}"
    "{%- endfor -%}"
    "{%- do kv_rows.append(kv_values) -%}"
    "{%- endfor -%}"
    "{%- set kv_text = tojson({'columns': results.column_names, 'rows': kv_rows}) -%}"
    "{%- do results.select([results.column_names[0]]).limit(1).rename([kv_text])"
    ".to_json('<save_path>') -%}";

py::object rows_written_as_dbt_writes(py::object text) {
    py::object json = imports::json();
    py::object outer;
    try {
        outer = json.attr("loads")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return text;
    }
    if (!py::isinstance<py::list>(outer) || py::len(outer) != 1) return text;
    py::object first = outer[py::int_(0)];
    if (!py::isinstance<py::dict>(first) || py::len(first) != 1) return text;
    py::object handed;
    try {
        handed = json.attr("loads")(*first.begin());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return text;
    }
    if (!py::isinstance<py::dict>(handed) || !handed.contains("columns") ||
        !handed.contains("rows"))
        return text;
    py::object columns = handed["columns"];
    py::list rows;
    for (auto row : handed["rows"])
        rows.append(
            imports::builtins().attr("dict")(imports::builtins().attr("zip")(columns, row)));
    return json.attr("dumps")(rows, "ensure_ascii"_a = false);
}

}  // namespace kv::cli::dbt::macros
