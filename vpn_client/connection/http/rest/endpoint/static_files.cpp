#include "vpn_client/connection/http/rest/endpoint/static_files.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include <boost/filesystem/operations.hpp>

namespace velmo::connection::http::rest::endpoint {

namespace {

std::vector<std::string> make_static_files()
{
    std::vector<std::string> files{
        "/webui/css/chunk-vendors.css",
        "/webui/css/configuration.css",
        "/webui/fonts/materialdesignicons-webfont.eot",
        "/webui/fonts/materialdesignicons-webfont.ttf",
        "/webui/fonts/materialdesignicons-webfont.woff",
        "/webui/fonts/materialdesignicons-webfont.woff2",
    };
    for (const char* weight : {"100", "300", "400", "500", "700", "900"}) {
        for (const char* style : {"italic", ""}) {
            for (const char* format : {".woff", ".woff2"}) {
                files.push_back(std::string("/webui/fonts/roboto-latin-") + weight + style + format);
            }
        }
    }
    files.insert(files.end(), {
                                  "/webui/img/logo-dark.png",
                                  "/webui/img/logo-light.png",
                                  "/webui/js/app.js",
                                  "/webui/js/chunk-vendors.js",
                                  "/webui/js/configuration.js",
                                  "/webui/favicon.ico",
                                  "/webui/index.html",
                                  "/",
                              });
    return files;
}

} // namespace

const std::vector<std::string>& static_files()
{
    static const std::vector<std::string> files = make_static_files();
    return files;
}

bool is_static_file(const std::string& target)
{
    const auto& files = static_files();
    return std::find(files.begin(), files.end(), target) != files.end();
}

boost::filesystem::path static_file_path(const boost::filesystem::path& root, const std::string& target)
{
    if (target == "/") {
        return root / "webui" / "index.html";
    }
    return root / target.substr(1);
}

std::shared_ptr<const std::string> read_static_file(const boost::filesystem::path& file)
{
    namespace fs = boost::filesystem;
    boost::system::error_code error;
    if (!fs::is_regular_file(file, error)) {
        return nullptr;
    }
    const auto size = fs::file_size(file, error);
    const auto time = error ? 0 : fs::last_write_time(file, error);
    if (error) {
        return nullptr;
    }
    // One entry per listed file at most.
    struct shared_file {
        std::weak_ptr<const std::string> content;
        std::uintmax_t size = 0;
        std::time_t time = 0;
    };
    static std::mutex mutex;
    static std::map<std::string, shared_file> files;
    const auto key = file.string();
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = files.find(key);
        if (found != files.end() && found->second.size == size && found->second.time == time) {
            if (auto content = found->second.content.lock()) {
                return content;
            }
        }
    }
    std::ifstream in(key, std::ios::binary);
    if (!in) {
        return nullptr;
    }
    auto content = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in),
                                                       std::istreambuf_iterator<char>());
    if (in.bad()) {
        return nullptr;
    }
    if (content->size() == size) {
        std::lock_guard<std::mutex> lock(mutex);
        files[key] = {content, size, time};
    }
    return content;
}

std::optional<std::string> media_type(const std::string& extension)
{
    static const std::map<std::string, std::string> types{
        {".html", "text/html"}, {".ico", "image/x-icon"}, {".css", "text/css"},
        {".js", "text/javascript"}, {".png", "image/png"}, {".eot", "font/eot"},
        {".ttf", "font/ttf"}, {".woff", "font/woff"}, {".woff2", "font/woff2"},
    };
    const auto found = types.find(extension);
    if (found == types.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace velmo::connection::http::rest::endpoint
