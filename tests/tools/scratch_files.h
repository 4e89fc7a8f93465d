// What the tool tests share: a scratch folder per test, removed with
// everything in it afterwards, and whole files in and out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    std::vector<std::string> entries() const;  // sorted names in the folder

private:
    std::string m_dir;
};

std::vector<uint8_t> readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
void writeText(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);
