// Wheels made of installed distributions: the files that a distribution's RECORD lists, as they
// are on disk, packed so that pip installs them back where they were. They keep what an
// installation replaces restorable without the network, whether or not an index still serves
// that release (or ever did: a local build, a wheel from a folder).
#include <algorithm>
#include <filesystem>
#include <set>

#include "cli/lib/install/internal.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::lib::install {

namespace fs = std::filesystem;
namespace files = utils::files;

namespace {

std::string trimmed(const std::string& text) { return py::str(py::str(text).attr("strip")()); }

// The names of the console and GUI scripts that the distribution declares. pip writes these
// launchers itself when it installs a wheel, so they are left out of the copy.
std::set<std::string> entry_point_scripts(const fs::path& dist_info) {
    std::set<std::string> out;
    fs::path path = dist_info / "entry_points.txt";
    if (!files::is_file(path.string())) return out;
    bool scripts = false;
    for (const auto& raw : utils::strings::splitlines(
             str_of(files::read_file(py::str(path.string()), false, files::kMaxTextBytes)))) {
        std::string line = trimmed(raw);
        if (line.starts_with("[")) {
            scripts = line == "[console_scripts]" || line == "[gui_scripts]";
        } else if (scripts && line.find('=') != std::string::npos) {
            out.insert(trimmed(line.substr(0, line.find('='))));
        }
    }
    return out;
}

// The tags that the distribution's WHEEL file names, in a wheel name's compressed form
// ("py2.py3-none-any"): the wheel was installed here, so pip takes one of them for this
// environment, but not necessarily the first ("py2-none-any" of a wheel for both).
std::string wheel_tags(const fs::path& dist_info) {
    std::vector<std::vector<std::string>> parts(3);
    fs::path path = dist_info / "WHEEL";
    if (files::is_file(path.string())) {
        for (const auto& line : utils::strings::splitlines(
                 str_of(files::read_file(py::str(path.string()), false, files::kMaxTextBytes)))) {
            if (!line.starts_with("Tag:")) continue;
            std::string tag = trimmed(line.substr(4));
            auto first = tag.find('-');
            auto second = first == std::string::npos ? first : tag.find('-', first + 1);
            if (second == std::string::npos) continue;
            std::string pieces[3] = {tag.substr(0, first),
                                     tag.substr(first + 1, second - first - 1),
                                     tag.substr(second + 1)};
            for (int i = 0; i < 3; ++i) {
                if (std::find(parts[i].begin(), parts[i].end(), pieces[i]) == parts[i].end())
                    parts[i].push_back(pieces[i]);
            }
        }
    }
    if (parts[0].empty()) return "py3-none-any";
    std::string out;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) out += "-";
        for (std::size_t j = 0; j < parts[i].size(); ++j) out += (j > 0 ? "." : "") + parts[i][j];
    }
    return out;
}

// The installation prefix of a folder laid out as <prefix>/lib/pythonX.Y/site-packages (virtual
// environments, the interpreter's own, the user's). pip installs a wheel's data files relative to
// it, so files of the distribution beside the folder (scripts, shared data) go back there.
std::optional<fs::path> prefix_of(const fs::path& root) {
    fs::path version = root.parent_path();
    fs::path lib = version.parent_path();
    if (root.filename() != "site-packages" || !version.filename().string().starts_with("python") ||
        (lib.filename() != "lib" && lib.filename() != "lib64"))
        return std::nullopt;
    return lib.parent_path();
}

// `path` relative to `folder` when it lies inside it.
std::optional<std::string> inside(const fs::path& path, const fs::path& folder) {
    fs::path relative = path.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return relative.generic_string();
}

[[noreturn]] void cannot_keep(const Distribution& dist, const std::string& why) {
    err::value_error(dist.name + " " + dist.version + " cannot be saved for a restore: " + why);
}

struct Member {
    std::string archive_name;
    fs::path path;
};

// What goes into the wheel, by the distribution's RECORD.
std::vector<Member> members_of(const Distribution& dist, const fs::path& dist_info) {
    fs::path root = dist_info.parent_path();
    std::string info_name = dist_info.filename().string();
    std::string stem = info_name.substr(0, info_name.size() - std::string(".dist-info").size());
    std::set<std::string> scripts = entry_point_scripts(dist_info);
    std::optional<fs::path> prefix = prefix_of(root);
    py::object text = files::read_file(py::str((dist_info / "RECORD").string()), false);
    py::object rows = imports::module("csv").attr("reader")(imports::io().attr("StringIO")(text));
    std::vector<Member> out;
    for (auto row : rows) {
        if (py::len(row) == 0) continue;
        fs::path path = (root / str_of(row[py::int_(0)])).lexically_normal();
        std::string archive_name;
        if (auto relative = inside(path, root)) {
            // pip writes these anew: the wheel's own list, who installed it, whether it was asked
            // for; and it compiles the byte code again.
            if (*relative == info_name + "/RECORD" || *relative == info_name + "/INSTALLER" ||
                *relative == info_name + "/REQUESTED" ||
                (relative->find("__pycache__/") != std::string::npos &&
                 relative->ends_with(".pyc")))
                continue;
            archive_name = *relative;
        } else if (scripts.contains(path.filename().string())) {
            continue;
        } else if (auto data = prefix ? inside(path, *prefix) : std::nullopt) {
            archive_name = stem + ".data/data/" + *data;
        } else {
            cannot_keep(dist, "it installed " + path.string() +
                                  ", outside the folders a wheel installs into");
        }
        // A file gone since it was installed is not there to put back either.
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) continue;
        out.push_back({archive_name, path});
    }
    return out;
}

// RECORD's row of one member: its name, its SHA-256 digest (URL-safe base64, unpadded), its size.
py::list record_row(const std::string& archive_name, const py::bytes& data) {
    py::object digest = imports::hashlib().attr("sha256")(data).attr("digest")();
    py::object encoded = imports::module("base64").attr("urlsafe_b64encode")(digest);
    py::list row;
    row.append(archive_name);
    row.append("sha256=" + str_of(encoded.attr("rstrip")(py::bytes("=")).attr("decode")("ascii")));
    row.append(py::len(data));
    return row;
}

}  // namespace

void keep_as_wheel(const Distribution& dist, const std::string& folder) {
    fs::path dist_info(dist.metadata_location);
    std::string info_name = dist_info.filename().string();
    if (!info_name.ends_with(".dist-info") || !files::is_file((dist_info / "RECORD").string()))
        cannot_keep(dist, "no list of its installed files (RECORD) in " + dist_info.string());
    std::vector<Member> members = members_of(dist, dist_info);

    std::string stem = info_name.substr(0, info_name.size() - std::string(".dist-info").size());
    std::string wheel_path = files::join(folder, stem + "-" + wheel_tags(dist_info) + ".whl");
    py::object zipfile = imports::zipfile();
    py::object record = imports::io().attr("StringIO")();
    py::object writer = imports::module("csv").attr("writer")(record, "lineterminator"_a = "\n");
    py::object wheel = zipfile.attr("ZipFile")(wheel_path, "w");
    try {
        for (const auto& member : members) {
            py::bytes data =
                files::read_regular_file(py::str(member.path.string()), files::kMaxArtifactBytes);
            // The file's mode comes along (scripts stay executable); installed files may carry
            // any time stamp, also one before 1980, which a zip archive cannot hold.
            py::object info = zipfile.attr("ZipInfo").attr("from_file")(
                member.path.string(), member.archive_name, "strict_timestamps"_a = false);
            wheel.attr("writestr")(info, data);
            writer.attr("writerow")(record_row(member.archive_name, data));
        }
        std::string record_name = info_name + "/RECORD";
        py::list own;
        own.append(record_name);
        own.append("");
        own.append("");
        writer.attr("writerow")(own);
        wheel.attr("writestr")(record_name, record.attr("getvalue")());
        wheel.attr("close")();
    } catch (py::error_already_set&) {
        try {
            wheel.attr("close")();
        } catch (py::error_already_set& again) {
            again.discard_as_unraisable("closing a wheel left unfinished");
        }
        throw;
    }
}

std::map<std::string, std::string> wheels_in(const std::string& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (!name.ends_with(".whl")) continue;
        // name-version(-build)?-python-abi-platform.whl
        std::size_t dash = name.find('-');
        if (dash == std::string::npos) continue;
        std::size_t next = name.find('-', dash + 1);
        if (next == std::string::npos) continue;
        out[canonical_name(name.substr(0, dash))] = name.substr(dash + 1, next - dash - 1);
    }
    return out;
}

}  // namespace kv::cli::lib::install
