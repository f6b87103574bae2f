#include "vpn_client/connection/http/rest/endpoint/static_files.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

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

std::optional<std::string> read_static_file(const boost::filesystem::path& file)
{
    boost::system::error_code error;
    if (!boost::filesystem::is_regular_file(file, error)) {
        return std::nullopt;
    }
    std::ifstream in(file.string(), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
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
