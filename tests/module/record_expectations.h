// What the product's APO registration record holds, wherever a test finds it
// (in the loaded image, or as the copy the object hands out).
#pragma once

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "platform/audio_engine/apo_types.h"
#include "tests/module/server_test_support.h"

namespace server_test {

inline void expectProductRecord(const APO_REG_PROPERTIES& record) {
    EXPECT_TRUE(::IsEqualGUID(record.clsid, kClsid)) << guidText(record.clsid);
    // In place, plus the engine's three must-match rules.
    EXPECT_EQ(static_cast<unsigned>(record.Flags), 15u);
    EXPECT_EQ(std::wstring(record.szFriendlyName), kFriendlyName);
    const size_t copyrightLength = wcsnlen(record.szCopyrightInfo, 256);
    EXPECT_LT(copyrightLength, 256u) << "the copyright notice is not terminated";
    EXPECT_GT(copyrightLength, 0u) << "the copyright notice is empty";
    EXPECT_NE(std::wstring(record.szCopyrightInfo, copyrightLength).find(L"Copyright"),
              std::wstring::npos);
    EXPECT_EQ(record.u32MajorVersion, 1u);
    EXPECT_EQ(record.u32MinorVersion, 0u);
    EXPECT_EQ(record.u32MinInputConnections, 1u);
    EXPECT_EQ(record.u32MaxInputConnections, 1u);
    EXPECT_EQ(record.u32MinOutputConnections, 1u);
    EXPECT_EQ(record.u32MaxOutputConnections, 1u);
    EXPECT_EQ(record.u32MaxInstances, 0xFFFFFFFFu);
    EXPECT_EQ(record.u32NumAPOInterfaces, 1u);
    EXPECT_TRUE(::IsEqualGUID(record.iidAPOInterfaceList[0], kIidUlmKordexApo))
        << guidText(record.iidAPOInterfaceList[0]);
}

}  // namespace server_test
