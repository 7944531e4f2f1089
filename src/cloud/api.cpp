// Client of the vendor's cloud service. It interprets no answer: callers judge the status. Values
// put into a URL are percent-encoded, every request has a time-out, and no error leaves it with the
// service token in its text.
#include "cloud/api.hpp"

#include "cli/hints.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cloud::api {

namespace {

constexpr const char* kModule = "kestrovan.cloud.api";

// Seconds the service has to accept the connection and then, at every step, to take the next
// block of a request body or to send the next part of its answer. A service that stops answering
// fails the call after that long instead of holding a CI job until the job's own limit.
constexpr double kConnectSeconds = 15;
constexpr double kReadSeconds = 60;
// The answer to an upload may wait until the service has stored the whole archive.
constexpr double kUploadReadSeconds = 300;

py::object joined(const py::object& base, const char* path) {
    if (base.is_none()) return py::none();
    return py::str(py::str(base).cast<std::string>() + path);
}

// One value as it may stand in a query string or a path segment: every reserved character
// escaped, so that no value can add a parameter or change the path.
std::string encoded(const std::string& value) {
    return py::str(imports::urllib_parse().attr("quote")(value, "safe"_a = ""));
}

std::string purpose_of(const char* operation) {
    std::string op = operation;
    if (op == "upload_artifacts") return "to upload artifacts";
    if (op == "create_workflow_run") return "to request a workflow run";
    return "to download artifacts";
}

// requests sends a multipart body that it encodes itself in one piece, and the whole of it must
// then leave within the connection's time-out however large the archive is. The same body, still
// encoded by requests, is handed over as a file instead, which requests sends block by block, each
// block under the time-out: a large archive on a slow link goes through, a service that stops
// reading fails the call.
py::kwargs sent_in_blocks(const py::object& requests, const py::object& url,
                          const py::kwargs& options) {
    py::object prepared =
        requests
            .attr("Request")("POST", url, "data"_a = options["data"], "files"_a = options["files"])
            .attr("prepare")();
    py::dict headers;
    headers["Content-Type"] = prepared.attr("headers")["Content-Type"];
    py::kwargs blocks;
    blocks["data"] = imports::io().attr("BytesIO")(prepared.attr("body"));
    blocks["headers"] = headers;
    return blocks;
}

}  // namespace

py::object configured_api_url() {
    py::object value = imports::os().attr("environ").attr("get")(API_URL_SETTING);
    // An empty value (an unset repository variable in a CI workflow) counts as unset.
    if (!cli::utils::strings::has_text(value)) return py::none();
    return value;
}

void require_api_url(const std::string& purpose) {
    if (!configured_api_url().is_none()) return;
    err::exception(std::string(API_URL_SETTING) +
                   " is not set: the cloud service's base URL is needed " + purpose);
}

KestrovanCloudAPI::KestrovanCloudAPI(std::string org_id, std::string service_token)
    : api_url(configured_api_url()),
      artifacts_url(joined(api_url, "/ci/job/artifacts")),
      workflow_run_url(joined(api_url, "/workflow/run")),
      org(std::move(org_id)),
      token(std::move(service_token)) {
    cli::utils::strings::add_secret(token);
}

py::object KestrovanCloudAPI::send(const char* operation, const char* verb, const py::object& url,
                                   py::kwargs options, double read_seconds) const {
    if (url.is_none()) require_api_url(purpose_of(operation));
    try {
        // Looked up on the module at call time: the HTTP client's defaults apply (redirects
        // followed, a request sent once and never again, time-out or not), and a test can stand
        // in for it.
        py::object requests = imports::requests();
        if (options.contains("files")) options = sent_in_blocks(requests, url, options);
        options["timeout"] = py::make_tuple(kConnectSeconds, read_seconds);
        return requests.attr(verb)(url, **options);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Transport errors quote the URL, query string and all: the same error, token masked.
        std::string text = err::message_of(e);
        std::string clean = cli::utils::strings::redact(text);
        if (clean == text) throw;
        py::object type = e.type();
        py::object replacement;
        try {
            replacement = type(clean);
        } catch (py::error_already_set&) {
            type = py::reinterpret_borrow<py::object>(PyExc_Exception);
            replacement = type(clean);
        }
        replacement.attr("__cause__") = py::none();
        replacement.attr("__suppress_context__") = true;
        PyErr_SetObject(type.ptr(), replacement.ptr());
        throw py::error_already_set();
    }
}

py::object KestrovanCloudAPI::upload_artifacts(const std::string& ref,
                                               py::object file_buffer) const {
    py::dict data;
    data["org_id"] = org;
    data["ref"] = ref;
    data["token"] = token;
    py::dict files;
    // A (name, file) pair: the part gets the fixed file name and no content type of its own.
    files["artifacts_zip_file"] = py::make_tuple("artifacts.zip", file_buffer);
    py::kwargs options;
    options["data"] = data;
    options["files"] = files;
    return send("upload_artifacts", "post", artifacts_url, options, kUploadReadSeconds);
}

py::object KestrovanCloudAPI::get_artifacts(const std::string& artifact_id) const {
    py::object url = artifacts_url.is_none()
                         ? py::object(py::none())
                         : py::str(py::str(artifacts_url).cast<std::string>() + "/" +
                                   encoded(artifact_id) + "?token=" + encoded(token));
    return send("get_artifacts", "get", url, py::kwargs(), kReadSeconds);
}

py::object KestrovanCloudAPI::get_latest_artifacts() const {
    py::object url = artifacts_url.is_none()
                         ? py::object(py::none())
                         : py::str(py::str(artifacts_url).cast<std::string>() +
                                   "/latest?token=" + encoded(token) + "&org_id=" + encoded(org));
    return send("get_latest_artifacts", "get", url, py::kwargs(), kReadSeconds);
}

py::object KestrovanCloudAPI::create_workflow_run(const std::string& job_key) const {
    py::dict body;
    body["org_id"] = org;
    body["token"] = token;
    body["job_key"] = job_key;
    py::kwargs options;
    options["json"] = body;
    return send("create_workflow_run", "post", workflow_run_url, options, kReadSeconds);
}

py::object KestrovanCloudAPI_class() { return imports::module(kModule).attr("KestrovanCloudAPI"); }

void register_api(py::module_& m) {
    using namespace hints;
    using Api = KestrovanCloudAPI;
    // The service's answer as received.
    using Response = Named<"requests.Response">;
    // A URL of the service, none while its setting is unset.
    auto url = [](py::object Api::* member) {
        return typed<OptionalText(const Api&)>([member](const Api& api) { return api.*member; });
    };
    py::class_<Api>(m, "KestrovanCloudAPI")
        .def(py::init<std::string, std::string>(), "org"_a, "token"_a)
        .def_property_readonly("api_url", url(&Api::api_url))
        .def_property_readonly("artifacts_url", url(&Api::artifacts_url))
        .def_property_readonly("workflow_run_url", url(&Api::workflow_run_url))
        .def_readonly("org", &Api::org)
        .def_readonly("token", &Api::token)
        .def("upload_artifacts",
             typed<Response(const Api&, const std::string&, Named<"typing.BinaryIO">)>(
                 &Api::upload_artifacts),
             "ref"_a, "file_buffer"_a)
        .def("get_artifacts", typed<Response(const Api&, const std::string&)>(&Api::get_artifacts),
             "artifact_id"_a)
        .def("get_latest_artifacts", typed<Response(const Api&)>(&Api::get_latest_artifacts))
        .def("create_workflow_run",
             typed<Response(const Api&, const std::string&)>(&Api::create_workflow_run),
             "job_key"_a);
}

}  // namespace kv::cloud::api
