// The GitHub Actions event and the pull request it concerns; the check-run and merge-state
// vocabularies that the CI steps send to GitHub.
#include "cli/ci/github_models.hpp"

#include <cctype>
#include <string>
#include <vector>

#include "cli/utils/files_and_directories.hpp"
#include "py/enums.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/modules.hpp"

namespace kv::cli::ci::github_models {

namespace {

// Every look-up of this file's classes goes through this module name, and the classes built here
// report it as their __module__.
constexpr const char* kModule = "kestrovan.cli.ci.github_models";
// from_env reads the event path from this variable; when it is unset, os.environ's subscription
// raises a KeyError naming it.
constexpr const char* kEventPathVariable = "GITHUB_EVENT_PATH";

// A JSON object of the event document; anything else is refused like Python refuses `None["x"]`.
py::dict as_object(py::handle value, const char* what) {
    // None or any non-dict is refused with its type's name, e.g. "event payload is not a JSON
    // object: NoneType".
    if (!py::isinstance<py::dict>(value))
        err::type_error(std::string(what) + " is not a JSON object: " +
                        py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
    return py::reinterpret_borrow<py::dict>(value);
}

// A set entry: present and none of null, false, 0, "", [] or {}.
bool is_set(py::handle mapping, const char* key, const char* what) {
    py::dict object = as_object(mapping, what);
    // An absent key reads as unset rather than raising, unlike the plain subscriptions in
    // pull_request_url.
    if (!object.contains(key)) return false;
    return kv::truth(object[key]);
}

// The event document in the file at `path`, read as every file the program reads; text that is not
// JSON is refused naming the file.
py::object load_event_file(py::object path) {
    py::object text = utils::files::read_file(path, false);
    try {
        return imports::json().attr("loads")(text);
    } catch (py::error_already_set& e) {
        // Only a JSON decode failure is reworded to name the file; a failure to read the file
        // passes as it came.
        if (!e.matches(imports::json().attr("JSONDecodeError"))) throw;
        utils::files::raise_json_error_with(
            e, utils::files::shown_path(path) + " is not valid JSON: ");
    }
}

bool action_is(const GithubEvent& event, const char* text) {
    // A missing action, or one that is not text, compares unequal instead of raising; only a
    // payload that is no object raises.
    py::object action = as_object(event.payload, "event payload").attr("get")("action");
    return py::isinstance<py::str>(action) && action.cast<std::string>() == text;
}

bool is_review(const GithubEvent& e) { return is_set(e.payload, "review", "event payload"); }

bool is_comment(const GithubEvent& e) {
    // The body is checked only once the comment is known to be set, so a truthy comment that is no
    // object (a string, say) raises a TypeError naming "comment".
    return is_set(e.payload, "comment", "event payload") &&
           is_set(e.payload["comment"], "body", "comment");
}

// Any action but "deleted" counts as added, "edited" or no action at all included.
bool is_comment_added(const GithubEvent& e) { return is_comment(e) && !action_is(e, "deleted"); }

bool is_pull_request(const GithubEvent& e) {
    return is_set(e.payload, "pull_request", "event payload");
}

bool is_pull_request_closed(const GithubEvent& e) {
    return is_pull_request(e) && action_is(e, "closed");
}

// Entries are read by plain subscription: a missing key is a KeyError naming it, a null or
// non-object on the way a TypeError.
py::object pull_request_url(const GithubEvent& e) {
    const py::object& p = e.payload;
    // The order decides: a payload holding both a review and a pull_request takes the review's
    // pull_request_url.
    if (is_review(e)) return p["review"]["pull_request_url"];
    if (is_comment(e)) return p["issue"]["pull_request"]["url"];
    if (is_pull_request(e)) return p["pull_request"]["_links"]["self"]["href"];
    // None of review, comment or pull_request is set, so the call ends with this message.
    err::exception("Unable to determine pull request url");
}

py::object pull_request_comment_body(const GithubEvent& e) {
    // Non-comment events and deleted comments give None rather than the body.
    if (!is_comment_added(e)) return py::none();
    return e.payload["comment"]["body"];
}

// owner, repo and number out of ".../repos/<owner>/<repo>/pulls/<number>": exactly eight pieces.
py::object create_from_pull_request_url(py::object url) {
    // Text is required before splitting, so a null url fails here with its type's name.
    if (!py::isinstance<py::str>(url))
        err::type_error("pull request url must be text, not " +
                        py::str(py::type::handle_of(url).attr("__name__")).cast<std::string>());
    std::string text = url.cast<std::string>();
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (;;) {
        auto slash = text.find('/', start);
        // On the last piece slash is npos and substr takes the rest of the text.
        pieces.push_back(text.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // A trailing slash adds a ninth, empty piece and fails as too many; pieces[3] and pieces[6]
    // are never checked.
    if (pieces.size() < 8)
        err::value_error("not enough values to unpack (expected 8, got " +
                         std::to_string(pieces.size()) + ")");
    if (pieces.size() > 8) err::value_error("too many values to unpack (expected 8)");
    // Plain ASCII digits only: Python's int() would also take "1_7", blanks, a sign or other
    // scripts' digits, and read them as another pull request's number.
    const std::string& digits = pieces[7];
    // An empty last piece is refused too, as int("") would be.
    bool decimal = !digits.empty();
    for (char c : digits) decimal = decimal && c >= '0' && c <= '9';
    if (!decimal)
        err::value_error("invalid literal for int() with base 10: " +
                         py::repr(py::str(digits)).cast<std::string>());
    // The digits are already checked, so int() only drops leading zeros: "007" gives 7.
    py::object number = imports::builtins().attr("int")(digits);
    // The model validates the three fields as it is built.
    return PullRequestInfo()("owner"_a = pieces[4], "repo"_a = pieces[5], "pr_number"_a = number);
}

// For owner "o" and repo "r" this gives "o/r"; both attributes must be text or the cast fails.
std::string full_repo_path(py::handle info) {
    return info.attr("owner").cast<std::string>() + "/" + info.attr("repo").cast<std::string>();
}

// For owner "o", repo "r" and number 7 this gives "o_r_7".
std::string pr_id(py::handle info) {
    return info.attr("owner").cast<std::string>() + "_" + info.attr("repo").cast<std::string>() +
           "_" + py::str(info.attr("pr_number")).cast<std::string>();
}

// The pydantic model, built when first asked for: importing pydantic costs every start of the
// program, and only the CI flows use the model.
py::object build_pull_request_info() {
    py::object builtins = imports::builtins();
    py::object base_model = imports::pydantic().attr("BaseModel");
    py::dict annotations;
    annotations["owner"] = builtins.attr("str");
    annotations["repo"] = builtins.attr("str");
    annotations["pr_number"] = builtins.attr("int");
    py::dict ns;
    ns["__module__"] = kModule;
    ns["__qualname__"] = "PullRequestInfo";
    ns["__doc__"] =
        "Contains information related to a pull request that can be used to construct other "
        "objects/URLs";
    ns["__annotations__"] = annotations;
    py::object property = builtins.attr("property");
    // Wrapped as properties, so the model instance arrives as the functions' only argument.
    ns["full_repo_path"] = property(py::cpp_function(&full_repo_path, py::name("full_repo_path")));
    ns["pr_id"] = property(py::cpp_function(&pr_id, py::name("pr_id")));
    ns["create_from_pull_request_url"] = builtins.attr("staticmethod")(py::cpp_function(
        hints::typed<hints::PullRequestInfo(hints::Text)>(&create_from_pull_request_url),
        py::name("create_from_pull_request_url"), "pull_request_url"_a));
    // The class is made by the base model's own metaclass, as a class statement deriving from it
    // would be, so its annotated fields are set up.
    py::object meta = imports::builtins().attr("type")(base_model);
    return meta("PullRequestInfo", py::make_tuple(base_model), ns);
}

void register_event(py::module_& m) {
    py::class_<GithubEvent>(m, "GithubEvent", py::dynamic_attr(),
                            "Takes a Github Actions event payload and provides a simple interface "
                            "to access")
        .def(py::init([](decltype(GithubEvent::payload) payload) {
                 // The payload is kept as given; pull_request_info starts as None.
                 return GithubEvent{std::move(payload)};
             }),
             "payload"_a)
        .def_readonly("payload", &GithubEvent::payload)
        .def_readonly("_pull_request_info", &GithubEvent::pull_request_info)
        .def_static(
            "from_obj",
            [](decltype(GithubEvent::payload) obj) { return GithubEvent{std::move(obj)}; }, "obj"_a)
        .def_static(
            "from_path",
            [](hints::PathLike path) -> hints::GithubEvent {
                // from_path and from_env go through the class's attributes at call time, so a
                // from_obj or from_path replaced on the class is the one used.
                py::object document = load_event_file(imports::pathlib().attr("Path")(path));
                return imports::module(kModule).attr("GithubEvent").attr("from_obj")(document);
            },
            "path"_a)
        .def_static("from_env",
                    []() -> hints::GithubEvent {
                        py::object environ = imports::os().attr("environ");
                        return imports::module(kModule)
                            .attr("GithubEvent")
                            .attr("from_path")(environ[kEventPathVariable]);
                    })
        .def_property_readonly("is_review", &is_review)
        .def_property_readonly("is_comment", &is_comment)
        .def_property_readonly("is_comment_added", &is_comment_added)
        .def_property_readonly("is_pull_request", &is_pull_request)
        .def_property_readonly("is_pull_request_closed", &is_pull_request_closed)
        .def_property_readonly("pull_request_url",
                               hints::typed<hints::Text(const GithubEvent&)>(&pull_request_url))
        .def_property_readonly("pull_request_info",
                               [](GithubEvent& e) -> hints::PullRequestInfo {
                                   // PullRequestInfo() resolves the model through the module,
                                   // which builds it on first use; a url that fails to parse
                                   // raises before anything is stored.
                                   if (e.pull_request_info.is_none())
                                       e.pull_request_info = PullRequestInfo().attr(
                                           "create_from_pull_request_url")(pull_request_url(e));
                                   return e.pull_request_info;
                               })
        .def_property_readonly(
            "pull_request_comment_body",
            hints::typed<hints::OptionalText(const GithubEvent&)>(&pull_request_comment_body));
}

std::string lower(std::string text) {
    // Each char passes through unsigned char, since std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A text-valued enumeration whose every member answers is_<member name in lower case>.
py::object vocabulary(py::module_& m, const char* name, const enums::Members& members) {
    py::object cls = enums::make_str_enum(m, name, members);
    py::object property = imports::builtins().attr("property");
    // The query's name comes from the member name, not its text: "TIMED_OUT" gives is_timed_out.
    for (const auto& [member, text] : members) {
        std::string value = text;
        // The text is captured by copy so the query outlives the loop; is_in_progress holds when
        // str(self) is "in_progress".
        py::object query = py::cpp_function(
            [value](py::object self) { return py::str(self).cast<std::string>() == value; },
            py::name(("is_" + lower(member)).c_str()));
        // Attached as a property, so it is read as member.is_queued without a call.
        py::setattr(cls, ("is_" + lower(member)).c_str(), property(query));
    }
    return cls;
}

}  // namespace

void register_github_models(py::module_& m) {
    m.attr("logger") = imports::logging().attr("getLogger")(kModule);

    // The model is registered as a lazy attribute: its first access runs build_pull_request_info.
    modules::lazy_attributes(m, {{"PullRequestInfo", &build_pull_request_info}});
    register_event(m);

    vocabulary(m, "GithubCheckStatus",
               {{"QUEUED", "queued"}, {"IN_PROGRESS", "in_progress"}, {"COMPLETED", "completed"}});
    vocabulary(m, "GithubCheckConclusion",
               {{"SUCCESS", "success"},
                {"FAILURE", "failure"},
                {"NEUTRAL", "neutral"},
                {"CANCELLED", "cancelled"},
                {"TIMED_OUT", "timed_out"},
                {"ACTION_REQUIRED", "action_required"},
                {"SKIPPED", "skipped"}});
    // Only the merge-state class is kept, to set its docstring.
    py::object merge_state = vocabulary(m, "MergeStateStatus",
                                        {{"BEHIND", "behind"},
                                         {"BLOCKED", "blocked"},
                                         {"CLEAN", "clean"},
                                         {"DIRTY", "dirty"},
                                         {"DRAFT", "draft"},
                                         {"HAS_HOOKS", "has_hooks"},
                                         {"UNKNOWN", "unknown"},
                                         {"UNSTABLE", "unstable"}});
    merge_state.attr("__doc__") =
        "The merge state of a pull request, as GitHub's MergeStateStatus enumeration lists it: "
        "https://docs.github.com/en/graphql/reference/enums#mergestatestatus";

    py::dict failure_ns;
    failure_ns["__module__"] = kModule;
    // TestFailure is a plain Exception subclass whose __module__ names this module.
    m.attr("TestFailure") = imports::builtins().attr("type")(
        "TestFailure", py::make_tuple(py::handle(PyExc_Exception)), failure_ns);
}

// Each accessor looks the attribute up on every call, so the first call of PullRequestInfo()
// builds the model.
py::object PullRequestInfo() { return imports::module(kModule).attr("PullRequestInfo"); }
py::object GithubCheckStatus() { return imports::module(kModule).attr("GithubCheckStatus"); }
py::object GithubCheckConclusion() {
    return imports::module(kModule).attr("GithubCheckConclusion");
}

}  // namespace kv::cli::ci::github_models
