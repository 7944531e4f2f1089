// dbt's artifacts (manifest, catalog, run results): loaded and checked, built when missing or
// damaged, saved. What each check looks at is in artifact_checks.cpp.
#include <optional>

#include "cli/dbt/errors.hpp"
#include "cli/project/internal.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::project {

namespace {

struct ArtifactKind {
    const char* name;  // as the messages call it
    void (*check)(const std::string& where, py::handle document);
};
constexpr ArtifactKind kManifest{"dbt manifest", &check_manifest};
constexpr ArtifactKind kCatalog{"dbt catalog", &check_catalog};
constexpr ArtifactKind kRunResults{"dbt run results", &check_run_results};

// A dbt artifact parsed whole; a damaged one fails with a message naming the file and the damage.
// `empty_allowed`: an empty object is taken as it is (run results: it counts as none).
py::object load_artifact(py::object path, const ArtifactKind& kind, bool empty_allowed = false) {
    std::string where = "Could not read " + std::string(kind.name) + " " + str_of(path) + ": ";
    py::object document;
    try {
        document = utils::files::load_orjson(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(imports::orjson().attr("JSONDecodeError"))) throw;
        // Same kind of error, its position kept; the message says which file and what it means.
        utils::files::raise_json_error_with(e, where + "not valid JSON (damaged or cut short): ");
    }
    if (!py::isinstance<py::dict>(document))
        err::value_error(where + "a JSON object was expected, not " + type_name(document));
    if (empty_allowed && py::len(document) == 0) return document;
    kind.check(where, document);
    return document;
}

// Missing, or not whole JSON (a run killed while dbt wrote it): either way built again.
bool unreadable_artifact(const py::error_already_set& e) {
    return e.matches(PyExc_FileNotFoundError) ||
           e.matches(imports::orjson().attr("JSONDecodeError"));
}

std::optional<py::object> load_if_whole(py::object path, const ArtifactKind& kind) {
    try {
        return load_artifact(path, kind);
    } catch (py::error_already_set& e) {
        if (!unreadable_artifact(e)) throw;
        return std::nullopt;
    }
}

// What a failed dbt run said about its failure; nothing for a run that succeeded (or a stand-in
// that returns no run result).
std::optional<std::string> dbt_failure(py::handle run) {
    if (!py::isinstance<py::tuple>(run) || py::len(run) < 3 || truth(run[py::int_(2)]))
        return std::nullopt;
    return dbt::errors::failure_message(str_of(run[py::int_(0)]), str_of(run[py::int_(1)]));
}

// The artifact after the run that was to build it: when that run failed and left no readable
// file, the error is dbt's failure, not the missing file.
py::object load_built(py::object path, const ArtifactKind& kind, py::handle run,
                      const char* producer) {
    std::optional<std::string> failure;
    try {
        return load_artifact(path, kind);
    } catch (py::error_already_set& e) {
        if (unreadable_artifact(e)) failure = dbt_failure(run);
        if (!failure) throw;
    }
    // Raised on its own: the missing file is a consequence, not part of the story.
    err::exception("Could not build " + std::string(kind.name) + " " + str_of(path) + ": " +
                   producer + " failed: " + *failure);
}

// The mount rule shared by the manifest and the catalog.
void mount(py::object self, const char* member, const char* path_member, const char* producer,
           const char* command, const ArtifactKind& kind, bool read, bool force_read,
           bool force_run) {
    bool loaded = py::hasattr(self, member);
    if (loaded && !force_run && !force_read) return;
    py::object path = self.attr(path_member);
    std::string dir = directory_of(path);
    // Said for what it is before any artifact is looked for in it, read or built.
    if (auto why = unusable_target(dir)) err::exception(*why);
    if (!read) {
        bool build = force_run || !path_exists(str_of(path));
        TargetLock lock(dir, build);
        // Another call may have built the file while this one waited for the lock.
        if (build && !force_run && path_exists(str_of(path))) build = false;
        if (build) self.attr(producer)();
        if ((force_read || force_run) && py::hasattr(self, member)) py::delattr(self, member);
        return;
    }
    if (!force_run && path_exists(str_of(path))) {
        TargetLock lock(dir, false);
        if (auto document = load_if_whole(path, kind)) {
            self.attr(member) = *document;
            return;
        }
    }
    // Missing or damaged (or a run forced): built under the exclusive lock, unless another call
    // built it whole while this one waited for the lock.
    TargetLock lock(dir, true);
    if (!force_run) {
        if (auto document = load_if_whole(path, kind)) {
            self.attr(member) = *document;
            return;
        }
    }
    py::object run = self.attr(producer)();
    self.attr(member) = load_built(path, kind, run, command);
}

// The artifacts the program writes itself into the target folder are its own output: a link
// under an artifact's name there (it may point anywhere, out of the project) is replaced, never
// written through. What dbt writes there is dbt's.
void save_own_artifact(py::object path, py::handle document) {
    utils::files::save_orjson(path, document, utils::files::AtLink::Replace);
}

}  // namespace

void mount_manifest(py::object self, bool read, bool force_read, bool force_run) {
    mount(self, "manifest", "manifest_path", "dbt_parse", "dbt parse", kManifest, read, force_read,
          force_run);
}

void mount_catalog(py::object self, bool read, bool force_run, bool force_read) {
    mount(self, "catalog", "catalog_path", "dbt_docs_generate", "dbt docs generate", kCatalog, read,
          force_read, force_run);
}

void save_catalog(py::object self) {
    self.attr("mount_catalog")();
    py::object path = self.attr("catalog_path");
    TargetLock lock(directory_of(path), true);
    save_own_artifact(path, self.attr("catalog"));
}

OptionalMapping get_run_results(py::object self) {
    py::object path = self.attr("run_results_path");
    std::string dir = directory_of(path);
    TargetLock lock(dir, false);
    if (lock.held()) KeptArtifacts::restore_leftovers(dir);
    self.attr("run_results") =
        path_exists(str_of(path)) ? load_artifact(path, kRunResults, true) : py::none();
    return self.attr("run_results");
}

void dump_run_results_from_dir(py::object self, typing::PathLike dir_path) {
    py::object data =
        load_artifact(py::str(join(dir_path, py::str("run_results.json"))), kRunResults, true);
    self.attr("run_results") = data;
    save_own_artifact(self.attr("run_results_path"), data);
}

}  // namespace kv::cli::project
