// A test fixture owning a fresh temporary directory with a spill-file path inside it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

class ColdDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-cold-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX of tmpl in place, so the string's own buffer is
        // passed; if it fails, the assertion ends SetUp before dir_ is set.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // Only the path is formed here; the file itself is not created.
        path_ = (dir_ / "cold.bin").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static std::vector<unsigned char> file_bytes(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        // Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector.
        return {std::istreambuf_iterator<char>(f), {}};
    }

    std::filesystem::path dir_;
    std::string path_;
};
