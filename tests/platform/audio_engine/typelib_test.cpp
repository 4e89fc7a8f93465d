// A type library built from a source that imports the SDK's IDL (as the COM
// server's does) describes the interfaces in their table order and carries
// the records that they use.
#include "platform/audio_engine/apo_sdk.h"

#include <oaidl.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Loads sdk_typelib_probe.tlb from the folder of the running test program and checks its contents
// through ITypeLib and ITypeInfo. The fixture opens the library for each test, and the tests go
// from it to type infos, then to function, variable and attribute descriptors. A descriptor
// belongs to the type info that gave it, so it is handed back there before that type info is
// released. probePath cuts the module path after its last separator; without one, npos + 1 wraps
// to 0 and the bare file name remains.
std::wstring probePath() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, length);
    dir.resize(dir.find_last_of(L"\\/") + 1);
    return dir + L"sdk_typelib_probe.tlb";
}

class TypeLibProbe : public ::testing::Test {
protected:
    void SetUp() override {
        // REGKIND_NONE loads the library without registering it, so the registry stays as it was.
        // If loading fails, the test body is skipped.
        ASSERT_EQ(LoadTypeLibEx(probePath().c_str(), REGKIND_NONE, &m_lib), S_OK);
    }
    void TearDown() override {
        // TearDown runs even after SetUp has failed, with m_lib still null.
        if (m_lib != nullptr)
            m_lib->Release();
    }

    // MEMBERID_NIL asks for the type's own name. The string belongs to the caller and is freed
    // here; the narrowing to char keeps ASCII identifiers intact.
    std::string nameOf(ITypeInfo* info, MEMBERID id) {
        BSTR name = nullptr;
        EXPECT_EQ(info->GetDocumentation(id, &name, nullptr, nullptr, nullptr), S_OK);
        std::string out;
        for (const wchar_t* p = name; p != nullptr && *p != L'\0'; ++p)
            out.push_back(static_cast<char>(*p));
        SysFreeString(name);
        return out;
    }

    ITypeLib* m_lib = nullptr;
};

TEST_F(TypeLibProbe, InterfacesListTheirMethodsInTableOrder) {
    struct Case {
        const char* name;
        const IID& iid;
        std::vector<std::string> methods;
    } cases[] = {
        {"IAudioProcessingObject",
         IID_IAudioProcessingObject,
         {"Reset", "GetLatency", "GetRegistrationProperties", "Initialize",
          "IsInputFormatSupported", "IsOutputFormatSupported", "GetInputChannelCount"}},
        {"IAudioProcessingObjectRT",
         IID_IAudioProcessingObjectRT,
         {"APOProcess", "CalcInputFrames", "CalcOutputFrames"}},
        {"IAudioProcessingObjectConfiguration",
         IID_IAudioProcessingObjectConfiguration,
         {"LockForProcess", "UnlockForProcess"}},
        {"IAudioSystemEffects", IID_IAudioSystemEffects, {}},
        {"IAudioMediaType",
         IID_IAudioMediaType,
         {"IsCompressedFormat", "IsEqual", "GetAudioFormat", "GetUncompressedAudioFormat"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ITypeInfo* info = nullptr;
        ASSERT_EQ(m_lib->GetTypeInfoOfGuid(c.iid, &info), S_OK);
        EXPECT_EQ(nameOf(info, MEMBERID_NIL), c.name);

        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
        // Only the interface's own functions are counted, not those inherited from IUnknown, so
        // IAudioSystemEffects has none.
        EXPECT_EQ(attr->cFuncs, c.methods.size());
        // Copied because attr is invalid once released.
        const WORD count = attr->cFuncs;
        info->ReleaseTypeAttr(attr);

        // A wrong count doesn't end the test, so the index is held within both lists. With 8-byte
        // pointers, Initialize at index 3 has its slot at (3 + 3) * 8 = 48.
        for (WORD i = 0; i < count && i < c.methods.size(); ++i) {
            FUNCDESC* func = nullptr;
            ASSERT_EQ(info->GetFuncDesc(i, &func), S_OK);
            EXPECT_EQ(nameOf(info, func->memid), c.methods[i]) << "function " << i;
            // After the three IUnknown slots, one slot per method.
            EXPECT_EQ(static_cast<size_t>(func->oVft), (3 + i) * sizeof(void*)) << c.methods[i];
            EXPECT_EQ(func->callconv, CC_STDCALL) << c.methods[i];
            info->ReleaseFuncDesc(func);
        }
        info->Release();
    }
}

TEST_F(TypeLibProbe, HoldsExactlyTheEngineTypesThatTheInterfacesUse) {
    // A multiset, so that a type listed twice shows; the order in the library isn't checked.
    std::multiset<std::string> names;
    const UINT count = m_lib->GetTypeInfoCount();
    for (UINT i = 0; i < count; ++i) {
        BSTR name = nullptr;
        ASSERT_EQ(m_lib->GetDocumentation(static_cast<INT>(i), &name, nullptr, nullptr, nullptr),
                  S_OK);
        std::string text;
        for (const wchar_t* p = name; p != nullptr && *p != L'\0'; ++p)
            text.push_back(static_cast<char>(*p));
        SysFreeString(name);
        names.insert(text);
    }
    // Nothing else: no GUID alias or record of the library's own (GUID is
    // stdole2's) and no type the interfaces do not reach.
    const std::multiset<std::string> expected = {
        "SdkProbe",
        "IAudioProcessingObject",
        "IAudioProcessingObjectRT",
        "IAudioProcessingObjectConfiguration",
        "IAudioSystemEffects",
        "IAudioMediaType",
        "APO_REG_PROPERTIES",
        "APO_FLAG",
        "APO_BUFFER_FLAGS",
        "APO_CONNECTION_PROPERTY",
        "APO_CONNECTION_DESCRIPTOR",
        "APO_CONNECTION_BUFFER_TYPE",
        "tWAVEFORMATEX",
        "_UNCOMPRESSEDAUDIOFORMAT",
        "UINT_PTR",
    };
    EXPECT_EQ(names, expected);
}

TEST_F(TypeLibProbe, GuidFieldsReferToStdoleGuid) {
    // APO_REG_PROPERTIES: clsid is field 0, iidAPOInterfaceList field 12;
    // _UNCOMPRESSEDAUDIOFORMAT: guidFormatType is field 0.
    struct Case {
        const wchar_t* record;
        WORD field;
        bool array;
    } cases[] = {
        {L"APO_REG_PROPERTIES", 0, false},
        {L"APO_REG_PROPERTIES", 12, true},
        {L"_UNCOMPRESSEDAUDIOFORMAT", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        ITypeInfo* info = nullptr;
        MEMBERID id = 0;
        // On input the number of matches wanted, on output the number found.
        USHORT found = 1;
        // FindName takes a writable buffer, hence the copy of the literal.
        std::wstring name = c.record;
        ASSERT_EQ(m_lib->FindName(name.data(), 0, &info, &id, &found), S_OK);
        ASSERT_EQ(found, 1);
        VARDESC* var = nullptr;
        ASSERT_EQ(info->GetVarDesc(c.field, &var), S_OK);
        const TYPEDESC* type = &var->elemdescVar.tdesc;
        if (c.array) {
            ASSERT_EQ(type->vt, VT_CARRAY);
            // For an array the descriptor points to an array description; the element type lies
            // one step further down.
            type = &type->lpadesc->tdescElem;
        }
        // hreftype is meaningful only for VT_USERDEFINED, so anything else must stop the test
        // before it is read.
        ASSERT_EQ(type->vt, VT_USERDEFINED);
        ITypeInfo* target = nullptr;
        // The handle is local to info and can be resolved only through it.
        ASSERT_EQ(info->GetRefTypeInfo(type->hreftype, &target), S_OK);
        EXPECT_EQ(nameOf(target, MEMBERID_NIL), "GUID");
        ITypeLib* owner = nullptr;
        UINT index = 0;
        ASSERT_EQ(target->GetContainingTypeLib(&owner, &index), S_OK);
        BSTR libName = nullptr;
        // Index -1 names the library itself instead of one of its types.
        ASSERT_EQ(owner->GetDocumentation(-1, &libName, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(std::wstring(libName), L"stdole");
        SysFreeString(libName);
        owner->Release();
        target->Release();
        // type points into var, so it must not be used after this.
        info->ReleaseVarDesc(var);
        info->Release();
    }
}

TEST_F(TypeLibProbe, DescribesApoFlagValues) {
    ITypeInfo* info = nullptr;
    MEMBERID id = 0;
    USHORT found = 1;
    wchar_t name[] = L"APO_FLAG";
    ASSERT_EQ(m_lib->FindName(name, 0, &info, &id, &found), S_OK);
    ASSERT_EQ(found, 1);

    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_ENUM);
    std::vector<std::pair<std::string, LONG>> values;
    for (WORD i = 0; i < attr->cVars; ++i) {
        VARDESC* var = nullptr;
        ASSERT_EQ(info->GetVarDesc(i, &var), S_OK);
        // The constant lies in memory owned by var, so it is copied before the release.
        values.emplace_back(nameOf(info, var->memid), V_I4(var->lpvarValue));
        info->ReleaseVarDesc(var);
    }
    info->ReleaseTypeAttr(attr);
    info->Release();

    const std::vector<std::pair<std::string, LONG>> expected = {
        {"APO_FLAG_NONE", 0},
        {"APO_FLAG_INPLACE", 1},
        {"APO_FLAG_SAMPLESPERFRAME_MUST_MATCH", 2},
        {"APO_FLAG_FRAMESPERSECOND_MUST_MATCH", 4},
        {"APO_FLAG_BITSPERSAMPLE_MUST_MATCH", 8},
        {"APO_FLAG_DEFAULT", 14},
    };
    // Order and number of the enumerators count too. The default is 2 + 4 + 8 = 14, which leaves
    // APO_FLAG_INPLACE out.
    EXPECT_EQ(values, expected);
}

}  // namespace
