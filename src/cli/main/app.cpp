// The application object: the typer app with the --version flag and one callable per row of the
// command table, whose signature is built from that row, and the check of the values a callable
// hands to its body.
#include <stdexcept>
#include <string>

#include "cli/dbt/dialect.hpp"
#include "cli/lib/logger.hpp"
#include "cli/main.hpp"
#include "cli/main/internal.hpp"
#include "cli/utils/strings.hpp"
#include "py/imports.hpp"

namespace kv::cli::main {

namespace {

void noop_body(py::kwargs) {}

// The values a body hands to C++ fit a 64-bit integer, with room for one step either way (a depth
// lowered by one), and are Unicode text. A command line's non-UTF-8 bytes reach Python as lone
// surrogates and a decimal option can be any size, so both are refused before the body runs, as a
// usage error naming the parameter.
constexpr long long kLargestInteger = 9223372036854775807LL;

[[noreturn]] void bad_parameter(const std::string& name, const std::string& message) {
    py::object click = imports::module("click");
    py::object ctx = click.attr("get_current_context")("silent"_a = true);
    py::object error;
    if (!ctx.is_none()) {
        for (auto param : ctx.attr("command").attr("params")) {
            if (py::str(param.attr("name")).equal(py::str(name)))
                error = click.attr("BadParameter")(message, "ctx"_a = ctx, "param"_a = param);
        }
    }
    if (!error) {
        std::string hint = name == "ctx"
                               ? "extra argument"
                               : "'--" + utils::strings::replace_all(name, "_", "-") + "'";
        error = click.attr("BadParameter")(message, "param_hint"_a = hint);
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// Whether the parameter holds a secret, whose value no message may show.
bool is_secret(const std::string& name) {
    for (const CommandDecl& decl : command_table())
        for (const Param& p : decl.params)
            if (p.envvar != nullptr && name == p.name) return true;
    return false;
}

// A value given as `given` (an int, or the whole-number float it came as) is refused when its
// int, `value`, does not fit; the refusal shows it as given.
void check_integer(const std::string& name, py::handle value, py::handle given) {
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0 && number == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || number < -kLargestInteger)
        bad_parameter(name, str_of(PyLong_Check(given.ptr()) ? py::str(given) : py::repr(given)) +
                                " is not in the range " + std::to_string(-kLargestInteger) +
                                "<=x<=" + std::to_string(kLargestInteger) + ".");
}

void check_argument(const std::string& name, py::handle value) {
    if (PyBool_Check(value.ptr())) return;
    if (PyLong_Check(value.ptr())) {
        check_integer(name, value, value);
    } else if (PyUnicode_Check(value.ptr())) {
        if (!is_utf8_text(value)) {
            if (is_secret(name)) bad_parameter(name, "The value is not UTF-8 text.");
            // Shown as the bytes the command line held, where they came from there.
            py::object shown = py::reinterpret_borrow<py::object>(value);
            try {
                shown = shown.attr("encode")("utf-8", "surrogateescape");
            } catch (py::error_already_set&) {
            }
            bad_parameter(name, py::repr(shown).cast<std::string>() + " is not UTF-8 text.");
        }
    } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        for (auto item : value) check_argument(name, item);
    } else if (py::isinstance(value, imports::module("click").attr("Context"))) {
        check_argument(name, value.attr("args"));
    }
}

}  // namespace

void check_arguments(const std::vector<Param>& params, const py::kwargs& kwargs) {
    for (auto item : kwargs) check_argument(py::str(item.first), item.second);
    // A Python caller's number or flag reaches the body as it came: what the body cannot convert
    // is refused here, as the command line refuses it.
    for (const Param& p : params) {
        if ((p.kind != Kind::Int && p.kind != Kind::Flag) || !kwargs.contains(p.name)) continue;
        py::object value = kwargs[p.name];
        // A whole number given as a float (2.0) was always taken: it reaches the body as the int.
        if (p.kind == Kind::Int && PyFloat_Check(value.ptr()) &&
            value.attr("is_integer")().cast<bool>()) {
            py::object whole = imports::builtins().attr("int")(value);
            check_integer(p.name, whole, value);
            value = whole;
            kwargs[py::str(p.name)] = value;
        }
        try {
            if (p.kind == Kind::Int)
                value.cast<long long>();
            else
                value.cast<bool>();
        } catch (py::cast_error&) {
            bad_parameter(p.name, str_of(py::repr(value)) + (p.kind == Kind::Int
                                                                 ? " is not a valid integer."
                                                                 : " is not a valid boolean."));
        }
    }
    for (const Param& p : params) {
        if (p.words.empty() || !kwargs.contains(p.name) || kwargs[p.name].is_none()) continue;
        py::list words;
        for (const std::string& word : p.words) words.append(word);
        for (auto value : kwargs[p.name]) {
            if (words.contains(value)) continue;
            std::string listed;
            for (auto word : words) listed += (listed.empty() ? "" : ", ") + str_of(py::repr(word));
            bad_parameter(p.name, str_of(py::repr(value)) + " is not one of " + listed + ".");
        }
    }
}

namespace {

// typing.Annotated[annotation, typer.<Option|Argument>(...)] for one table row.
py::object annotation_of(const Param& p) {
    py::object typing = imports::typing();
    py::object typer = imports::typer();
    py::object str_type = imports::builtins().attr("str");
    py::object annotated = typing.attr("Annotated");
    auto annotate = [&](py::object type, py::object info) {
        return annotated[py::make_tuple(type, info)];
    };
    auto option = [&]() {
        return p.help ? typer.attr("Option")("help"_a = p.help) : typer.attr("Option")();
    };
    switch (p.kind) {
        case Kind::NodeIds:
            return annotate(typing.attr("List")[str_type],
                            typer.attr("Argument")("help"_a = p.help));
        case Kind::Context:
            return typer.attr("Context");
        case Kind::Text:
            if (p.envvar != nullptr)
                return annotate(str_type,
                                typer.attr("Option")("envvar"_a = p.envvar, "show_envvar"_a = true,
                                                     "show_default"_a = false));
            return annotate(str_type, option());
        case Kind::OptText:
            return annotate(typing.attr("Optional")[str_type], option());
        case Kind::Int:
            return annotate(imports::builtins().attr("int"), typer.attr("Option")());
        case Kind::Flag:
            return annotate(imports::builtins().attr("bool"), typer.attr("Option")());
        case Kind::TextList:
            return annotate(typing.attr("List")[str_type], option());
        case Kind::Dialect:
            return annotate(dbt::dialect::DBTDialect(), typer.attr("Option")());
        case Kind::Version:
            return annotate(dbt::dialect::DBTVersion(), typer.attr("Option")());
    }
    throw std::logic_error("unknown parameter kind");
}

py::object default_of(const Param& p, py::handle empty) {
    switch (p.kind) {
        case Kind::Int:
            return py::int_(p.int_default);
        case Kind::Flag:
            return py::bool_(p.flag_default);
        case Kind::OptText:
            return py::none();
        case Kind::TextList:
            return py::list();
        default:
            return py::reinterpret_borrow<py::object>(empty);
    }
}

// A Command object dressed as a function: name, signature and annotations from the table.
py::object make_callable(const char* function, Body body, py::list parameters,
                         std::vector<Param> params = {}) {
    py::object inspect = imports::inspect();
    py::object obj = py::cast(Command{py::cpp_function(body), std::move(params)});
    py::dict annotations;
    for (auto p : parameters) annotations[p.attr("name")] = p.attr("annotation");
    obj.attr("__signature__") = inspect.attr("Signature")(parameters);
    obj.attr("__annotations__") = annotations;
    obj.attr("__name__") = function;
    obj.attr("__qualname__") = function;
    obj.attr("__module__") = kModule;
    obj.attr("__doc__") = py::none();
    return obj;
}

py::object make_command(const CommandDecl& decl) {
    py::object parameter = imports::inspect().attr("Parameter");
    py::object keyword_only = parameter.attr("KEYWORD_ONLY");
    py::object empty = parameter.attr("empty");
    py::list parameters;
    for (const Param& p : decl.params)
        parameters.append(parameter(p.name, keyword_only, "default"_a = default_of(p, empty),
                                    "annotation"_a = annotation_of(p)));
    return make_callable(decl.function, decl.body, parameters, decl.params);
}

void version_callback(py::kwargs kwargs) {
    py::object value = kwargs.contains("value") ? py::object(kwargs["value"]) : py::none();
    if (value.is_none() || !truth(value)) return;
    print_answer(std::string("Kestrovan CLI Version: ") + VERSION + "\n");
    py::object exit_type = imports::typer().attr("Exit");
    PyErr_SetObject(exit_type.ptr(), exit_type(0).ptr());
    throw py::error_already_set();
}

}  // namespace

// The names that build_app puts on the module.
bool is_app_member(const py::str& name) {
    for (const char* fixed : {"app", "main", "version_callback"})
        if (name.equal(py::str(fixed))) return true;
    for (const CommandDecl& decl : command_table())
        if (name.equal(py::str(decl.function))) return true;
    return false;
}

py::object build_app(py::module_& m) {
    // Start-up: the artifact functions come up first and install the process's log handlers.
    lib::logger::start_up(imports::module("kestrovan.cloud.artifacts"));

    py::object typer = imports::typer();
    // The markup mode is typer's own default with rich present, given here because typer may have
    // been imported with rich deferred (imports::typer).
    py::object app =
        typer.attr("Typer")("pretty_exceptions_enable"_a = false,
                            "rich_markup_mode"_a = typer.attr("models").attr("Default")("rich"));

    py::object parameter = imports::inspect().attr("Parameter");
    py::list callback_params;
    callback_params.append(parameter("value", parameter.attr("POSITIONAL_OR_KEYWORD"),
                                     "annotation"_a = imports::builtins().attr("bool")));
    py::object callback = make_callable("version_callback", version_callback, callback_params);
    m.attr("version_callback") = callback;
    py::object version_option =
        typer.attr("Option")("--version", "callback"_a = callback, "is_eager"_a = true);
    py::object version_param = parameter(
        "version", parameter.attr("KEYWORD_ONLY"), "default"_a = py::none(),
        "annotation"_a = imports::typing().attr("Annotated")[py::make_tuple(
            imports::typing().attr("Optional")[imports::builtins().attr("bool")], version_option)]);
    py::list main_params;
    main_params.append(version_param);
    py::object main_fn = make_callable("main", noop_body, main_params);
    m.attr("main") = main_fn;
    app.attr("callback")()(main_fn);

    for (const CommandDecl& decl : command_table()) {
        py::object fn = make_command(decl);
        m.attr(decl.function) = fn;
        py::dict kwargs;
        kwargs["name"] = decl.name;
        if (decl.extra_args) {
            py::dict settings;
            settings["allow_extra_args"] = true;
            settings["ignore_unknown_options"] = true;
            settings["allow_interspersed_args"] = true;
            kwargs["context_settings"] = settings;
        }
        if (!decl.help_option) kwargs["add_help_option"] = false;
        app.attr("command") (**kwargs)(fn);
    }
    return app;
}

}  // namespace kv::cli::main
