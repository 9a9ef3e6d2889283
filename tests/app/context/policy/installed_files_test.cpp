// What `cmake --install` lays out beside the program agrees with what the program says of itself:
// the icon theme's picture is the logo the program draws, and the desktop entry and AppStream file
// carry the program's identifier and version.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/context/policy/app_configuration.hpp"
#include "app/context/policy/logo.hpp"

namespace mivo::context {
namespace {

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(InstalledFiles, TheThemesIconIsTheProgramsLogo) {
    EXPECT_EQ(read(std::string(MIVO_SOURCE_DIR) + "/data/icons/" + std::string(kIdentifier) + ".svg"), kLogoSvg);
}

TEST(InstalledFiles, TheEntryAndTheMetainfoNameTheProgramAndItsVersion) {
    const std::string built = std::string(MIVO_BINARY_DIR) + "/data/";
    const std::string entry = read(built + std::string(kIdentifier) + ".desktop");
    EXPECT_NE(entry.find("\nIcon=" + std::string(kIdentifier) + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/mivo;\n"), std::string::npos) << entry;
    const std::string metainfo = read(built + std::string(kIdentifier) + ".metainfo.xml");
    EXPECT_NE(metainfo.find("<id>" + std::string(kIdentifier) + "</id>"), std::string::npos) << metainfo;
    EXPECT_NE(metainfo.find("<release version=\"" + std::string(kVersion) + "\""), std::string::npos) << metainfo;
}

}  // namespace
}  // namespace mivo::context
