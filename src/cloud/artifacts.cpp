// CI artifacts exchange with the cloud service: a project's target directory zipped and uploaded,
// and a stored archive downloaded and unpacked, never writing outside the chosen directory.
#include "cloud/artifacts.hpp"

#include <string>

#include "cli/hints.hpp"
#include "cli/lib/logger.hpp"
#include "cli/project.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "cli/utils/strings.hpp"
#include "cloud/api.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cloud::artifacts {

namespace {

constexpr const char* kModule = "kestrovan.cloud.artifacts";
// The name of the archive: the uploaded one in the working directory, a downloaded one in the
// directory it is unpacked into.
constexpr const char* kArchiveName = "artifacts.zip";
// The private file an upload archive is built in, beside it, before it takes its name; the
// process id and six letters or digits follow.
constexpr const char* kBuildingPrefix = ".artifacts.zip.kestrovan-";

void log(const std::string& message) {
    py::object m = imports::module(kModule);
    // The application brings the logger up at start; a caller importing this module alone
    // gets it on first use.
    if (!py::hasattr(m, "logger")) cli::lib::logger::start_up(m);
    m.attr("logger").attr("info")("[artifacts] " + message);
}

py::object os_path() { return imports::os_path(); }

std::string archive_name(py::handle path, py::handle root) {
    std::string rel = py::str(os_path().attr("relpath")(path, root));
    return cli::utils::strings::replace_all(rel, py::str(imports::os().attr("sep")), "/");
}

// Whether `name`, in the folder where the upload archive is made, is that archive or a file it is
// built in (this run's or another's): none of them belongs in the archive.
bool is_upload_archive(const std::string& name) {
    return name == kArchiveName || name.starts_with(kBuildingPrefix);
}

// Writes the zip of `source` into the file `archive`: a directory entry per sub-directory and a
// deflated entry per regular file, named relative to `source`, in sorted order; links, the
// program's own files (its lock, artifacts kept aside during a run) and the upload archive's files
// in `archive_folder` (the target directory may be that folder) are left out.
void write_archive(const py::object& source, const std::string& archive,
                   const std::string& archive_folder) {
    py::object os = imports::os();
    if (!truth(os_path().attr("isdir")(source)))
        err::file_not_found("Target directory does not exist or is not a directory: " +
                            py::str(source).cast<std::string>());
    std::string folder = cli::utils::files::real_path(py::str(archive_folder));
    py::object zipfile = imports::zipfile();
    py::object zf = zipfile.attr("ZipFile")(archive, "w", zipfile.attr("ZIP_DEFLATED"));
    try {
        for (py::handle step : os.attr("walk")(source)) {
            py::tuple entry = py::reinterpret_borrow<py::tuple>(step);
            py::object dirpath = entry[0];
            py::list dirnames = entry[1];
            py::list kept;
            for (py::handle d : dirnames)
                if (!truth(os_path().attr("islink")(os_path().attr("join")(dirpath, d))))
                    kept.append(d);
            kept.attr("sort")();
            // os.walk descends into what is left in its own list.
            dirnames.attr("clear")();
            dirnames.attr("extend")(kept);
            if (py::str(os_path().attr("relpath")(dirpath, source)).cast<std::string>() != ".")
                zf.attr("write")(dirpath, archive_name(dirpath, source));
            bool in_archive_folder = cli::utils::files::real_path(dirpath) == folder;
            py::list filenames = entry[2];
            filenames.attr("sort")();
            for (py::handle f : filenames) {
                std::string name = py::str(f);
                py::object full = os_path().attr("join")(dirpath, f);
                if (cli::project::is_own_file(name) ||
                    (in_archive_folder && is_upload_archive(name)) ||
                    truth(os_path().attr("islink")(full)) || !truth(os_path().attr("isfile")(full)))
                    continue;
                zf.attr("write")(full, archive_name(full, source));
            }
        }
    } catch (py::error_already_set&) {
        try {
            zf.attr("close")();
        } catch (py::error_already_set& again) {
            again.discard_as_unraisable("closing a partial artifacts archive");
        }
        throw;
    }
    zf.attr("close")();
}

// "artifacts.zip" in the working directory made anew from `source`: built in a private file beside
// it and renamed over it once whole, so that an error or a stop leaves the earlier archive (or
// none) as it was and only that private file, which goes, also after a forced end. A private file
// left by a run killed while it built one is removed first; a live run's is locked and stays.
std::string make_upload_archive(const py::object& source) {
    std::string folder = py::str(imports::os().attr("getcwd")());
    cli::utils::files::PrivateFile::remove_leftovers(folder, kBuildingPrefix);
    cli::utils::files::PrivateFile building(folder, kBuildingPrefix);
    std::string archive = cli::utils::files::join(folder, kArchiveName);
    try {
        write_archive(source, building.path(), folder);
    } catch (py::error_already_set& e) {
        // A write that found no room names no file: it was the archive's.
        py::object error = e.value();
        if (!cli::utils::files::is_full_disk(error) || !error.attr("filename").is_none()) throw;
        py::object named =
            cli::utils::files::no_room_error(error.attr("errno").cast<int>(), py::str(archive));
        named.attr("__cause__") = error;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(named.ptr())), named.ptr());
        throw py::error_already_set();
    }
    building.publish(archive);
    return archive;
}

// "Error <doing>: HTTP <status>: <the answer's text>", tokens masked: the status tells a refused
// token from a failing service, whatever the body says.
[[noreturn]] void refused(const std::string& doing, py::handle answer) {
    std::string text = py::str(answer.attr("text"));
    std::string status = py::str(answer.attr("status_code"));
    err::exception("Error " + doing + " artifacts: HTTP " + status +
                   (text.empty() ? "" : ": " + cli::utils::strings::redact(text)));
}

// Why an archive entry must not be unpacked, or empty when it may.
std::string refusal_of(py::handle info) {
    std::string name = py::str(info.attr("filename"));
    if (name.starts_with("/") || name.starts_with("\\")) return "absolute path";
    std::size_t start = 0;
    while (true) {
        std::size_t slash = name.find('/', start);
        std::string part =
            name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") return "parent-directory component";
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    long long mode = (info.attr("external_attr").cast<long long>() >> 16) & 0170000;
    if (mode == 0120000) return "link";
    return "";
}

void close_quietly(py::object& file) {
    if (file.is_none()) return;
    try {
        file.attr("close")();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("closing a file after an error");
    }
}

void copy_entry(py::object& zf, py::handle info, const py::object& dest) {
    py::object src = zf.attr("open")(info);
    py::object out;
    try {
        out = imports::builtins().attr("open")(dest, "wb");
        imports::shutil().attr("copyfileobj")(src, out);
    } catch (py::error_already_set&) {
        close_quietly(out);
        close_quietly(src);
        throw;
    }
    out.attr("close")();
    src.attr("close")();
}

// The downloaded archive, read from memory: no entry can name it, so none can overwrite it while
// it is read. A body that is no zip archive fails saying what was received.
py::object open_download(py::handle answer) {
    py::object content = answer.attr("content");
    py::object zipfile = imports::zipfile();
    py::object bad_zip = zipfile.attr("BadZipFile");
    try {
        return zipfile.attr("ZipFile")(imports::io().attr("BytesIO")(content));
    } catch (py::error_already_set& e) {
        if (!e.matches(bad_zip)) throw;
        py::object type = answer.attr("headers").attr("get")("Content-Type");
        err::raise(
            bad_zip,
            "The downloaded artifacts are not a zip archive (" + err::message_of(e) +
                "): received " + std::to_string(py::len(content)) + " bytes, content type " +
                (type.is_none() ? std::string("not given") : py::repr(type).cast<std::string>()));
    }
}

void unpack(py::object zf, const py::object& directory) {
    py::object os = imports::os();
    std::string root = cli::utils::files::real_path(directory);
    try {
        for (py::handle info : zf.attr("infolist")()) {
            std::string name = py::str(info.attr("filename"));
            std::string refusal = refusal_of(info);
            py::list parts;
            for (auto part : py::str(name).attr("split")("/")) {
                std::string text = py::str(part);
                if (!text.empty() && text != ".") parts.append(part);
            }
            if (refusal.empty() && parts.size() == 0) continue;
            bool is_dir = name.ends_with("/");
            py::object dest = py::none();
            if (refusal.empty()) {
                dest = os_path().attr("join")(directory, *parts);
                // A link already in the directory must not carry an entry outside it either.
                if (!cli::utils::files::lies_within(is_dir ? dest : os_path().attr("dirname")(dest),
                                                    root))
                    refusal = "leads outside the directory";
            }
            if (!refusal.empty()) {
                log("skipped archive entry " + py::repr(info.attr("filename")).cast<std::string>() +
                    " (" + refusal + ")");
                continue;
            }
            if (is_dir) {
                os.attr("makedirs")(dest, "exist_ok"_a = true);
                continue;
            }
            os.attr("makedirs")(os_path().attr("dirname")(dest), "exist_ok"_a = true);
            // Replace, never write through, a link that stands where the file goes.
            if (truth(os_path().attr("islink")(dest))) os.attr("unlink")(dest);
            copy_entry(zf, info, dest);
        }
    } catch (py::error_already_set&) {
        close_quietly(zf);
        throw;
    }
    zf.attr("close")();
}

void write_bytes(const py::object& path, py::handle content) {
    if (truth(os_path().attr("islink")(path))) imports::os().attr("unlink")(path);
    py::object out = imports::builtins().attr("open")(path, "wb");
    try {
        out.attr("write")(content);
    } catch (py::error_already_set&) {
        close_quietly(out);
        throw;
    }
    out.attr("close")();
}

}  // namespace

py::object save_artifacts(const std::string& org, const std::string& ref, const std::string& token,
                          py::object dbt_project) {
    // Without the service's address there is nothing to upload to: fail before any dbt work.
    api::require_api_url("to upload artifacts");
    // Its outcome is not consulted: the archive holds whatever the target directory holds.
    dbt_project.attr("dbt_docs_generate")("compile"_a = true);
    log("zipping artifacts...");
    std::string archive = make_upload_archive(dbt_project.attr("target_path"));
    py::object client = api::KestrovanCloudAPI_class()("org"_a = org, "token"_a = token);
    log("saving artifacts...");
    py::object file = imports::builtins().attr("open")(archive, "rb");
    py::object value;
    try {
        py::object answer = client.attr("upload_artifacts")(ref, file);
        if (!truth(answer.attr("ok"))) refused("uploading", answer);
        value = answer.attr("json")();
    } catch (py::error_already_set&) {
        close_quietly(file);
        throw;
    }
    file.attr("close")();
    return value;
}

py::str get_artifacts(const std::string& token, const std::string& org, py::str target_filepath,
                      py::object artifact_id, bool unzip) {
    py::object client = api::KestrovanCloudAPI_class()("org"_a = org, "token"_a = token);
    py::object answer = cli::utils::strings::has_text(artifact_id)
                            ? client.attr("get_artifacts")(artifact_id)
                            : client.attr("get_latest_artifacts")();
    if (!truth(answer.attr("ok"))) refused("downloading", answer);
    imports::os().attr("makedirs")(target_filepath, "exist_ok"_a = true);
    py::object archive = os_path().attr("join")(target_filepath, kArchiveName);
    write_bytes(archive, answer.attr("content"));
    if (unzip) unpack(open_download(answer), target_filepath);
    return target_filepath;
}

void register_artifacts(py::module_& m) {
    using namespace hints;
    // The service's answer, parsed: any JSON value.
    m.def("save_artifacts",
          typed<Anything(const std::string&, const std::string&, const std::string&, Project)>(
              &save_artifacts),
          "org"_a, "ref"_a, "token"_a, "dbt_project"_a);
    m.def("get_artifacts",
          typed<py::str(const std::string&, const std::string&, py::str, OptionalText, bool)>(
              &get_artifacts),
          "token"_a, "org"_a, "target_filepath"_a, "artifact_id"_a = py::none(), "unzip"_a = true);
}

}  // namespace kv::cloud::artifacts
