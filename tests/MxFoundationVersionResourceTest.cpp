// SPDX-License-Identifier: Apache-2.0
// The DLL's VERSIONINFO, read as Explorer and installers read it: through
// GetFileVersionInfo on the file the library was loaded from.
#include <TvrnMxFoundation/MxFoundationVersion.h>
#include <TvrnMxFoundation/MxProgress.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace Tavrin::Meridane::Foundation {
namespace {

// Checks that the loaded DLL's version resource agrees with the version macros in the library's
// header. The fixture finds the module, reads its file's whole resource block into memory, and
// stops a test in SetUp if a step fails. The tests then look values up in that block: one compares
// the binary version words, the other the strings, which are reached through the language the
// resource itself declares.
std::wstring widened(const char* text) {
    // Widens each char by value, with no code page conversion, so it holds for ASCII text only.
    return {text, text + std::char_traits<char>::length(text)};
}

class MxFoundationVersionResource : public testing::Test {
protected:
    void SetUp() override {
        // Makes sure the program uses the library, so that it is loaded.
        ASSERT_EQ(std::make_shared<MxProgress>(2.0f)->getTotalUnitCount(), 2.0f);
        // By its name: found only if the library is TvrnMxFoundation.dll.
        const HMODULE library = GetModuleHandleW(L"TvrnMxFoundation.dll");
        ASSERT_NE(library, nullptr) << "no TvrnMxFoundation.dll in the process";
        std::vector<wchar_t> path(MAX_PATH);
        const DWORD length = GetModuleFileNameW(library, path.data(), MAX_PATH);
        ASSERT_GT(length, 0u);
        // A path too long for the buffer is cut short and the size returned is MAX_PATH, so only a
        // smaller length means a whole path.
        ASSERT_LT(length, MAX_PATH);
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(path.data(), &ignored);
        ASSERT_GT(size, 0u) << "the library carries no version resource";
        info_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.data(), 0, size, info_.data()));
    }

    // The value under `key` in the resource, or null.
    void* query(const std::wstring& key, UINT* length) {
        void* value = nullptr;
        if (VerQueryValueW(info_.data(), key.c_str(), &value, length) == 0) {
            return nullptr;
        }
        return value;
    }

    // The string `name` in the resource's one language, or "(missing)".
    std::wstring text(const wchar_t* name) {
        UINT length = 0;
        const auto* translation =
            static_cast<const WORD*>(query(L"\\VarFileInfo\\Translation", &length));
        // The length counts bytes here: one language and code page pair takes two WORDs, 4 bytes.
        if (translation == nullptr || length < 2 * sizeof(WORD)) {
            return L"(missing)";
        }
        wchar_t block[64];
        // The pair is spelled as eight hex digits: 0x0409 and 0x04b0 give
        // \StringFileInfo\040904b0\ProductName.
        std::swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\%ls", translation[0], translation[1],
                      name);
        const auto* value = static_cast<const wchar_t*>(query(block, &length));
        return value == nullptr ? L"(missing)" : std::wstring(value);
    }

    // Query results point into this buffer, so it must not be resized while one is in use.
    std::vector<unsigned char> info_;
};

TEST_F(MxFoundationVersionResource, CarriesTheProjectVersionAsNumbers) {
    UINT length = 0;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(query(L"\\", &length));
    ASSERT_NE(fixed, nullptr);
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const DWORD high = MAKELONG(TVRN_MX_FOUNDATION_VERSION_MINOR, TVRN_MX_FOUNDATION_VERSION_MAJOR);
    const DWORD low = MAKELONG(TVRN_MX_FOUNDATION_VERSION_TWEAK, TVRN_MX_FOUNDATION_VERSION_PATCH);
    EXPECT_EQ(fixed->dwFileVersionMS, high);
    EXPECT_EQ(fixed->dwFileVersionLS, low);
    EXPECT_EQ(fixed->dwProductVersionMS, high);
    EXPECT_EQ(fixed->dwProductVersionLS, low);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
}

TEST_F(MxFoundationVersionResource, NamesTheProductTheFileAndTheVersion) {
    const std::wstring version = widened(TVRN_MX_FOUNDATION_VERSION_STRING);
    struct Case {
        const wchar_t* name;
        std::wstring expected;
    };
    for (const Case& entry : {Case{L"ProductName", L"TvrnMxFoundation"},
                              Case{L"OriginalFilename", L"TvrnMxFoundation.dll"},
                              Case{L"FileVersion", version}, Case{L"ProductVersion", version}}) {
        SCOPED_TRACE(testing::Message() << entry.name);
        // An absent string compares as "(missing)", and the loop goes on to the remaining names
        // after a mismatch.
        EXPECT_EQ(text(entry.name), entry.expected);
    }
}

}  // namespace
}  // namespace Tavrin::Meridane::Foundation
