#pragma once
// Root object class of the class library, run-time class records and dynamic creation.

#include <cstdint>

#include "platform/Types.h"

class CObject;
class CArchive;
class CDumpContext;

// One record per class that supports run-time type information.
// m_pNextClass links records while they sit in a class list.
struct CRuntimeClass {
    const char* m_lpszClassName;
    int m_nObjectSize;
    UINT m_wSchema;
    CObject* (*m_pfnCreateObject)();
    CRuntimeClass* (*m_pfnGetBaseClass)();
    CRuntimeClass* m_pNextClass;

    // Makes a new object through the creation function; null when the class has none.
    CObject* CreateObject() const;
    CRuntimeClass* GetBaseClass() const {
        return m_pfnGetBaseClass ? m_pfnGetBaseClass() : nullptr;
    }
    bool IsDerivedFrom(const CRuntimeClass* base) const;

    // Finds a class by name among the application's classes and those of every
    // extension module in the chain. Null when unknown.
    static CRuntimeClass* FromName(const char* name);
};

// Schema flag marking a versionable schema.
inline constexpr UINT VERSIONABLE_SCHEMA = 0x80000000u;

// Archive stand-in: records what was written or read, so a test can see that nothing was.
class CArchive {
public:
    explicit CArchive(bool storing) : m_bStoring(storing) {}
    bool IsStoring() const { return m_bStoring; }
    void Write(const void* data, std::uint32_t count);
    std::uint32_t Read(void* data, std::uint32_t count);
    std::uint64_t BytesWritten() const { return m_nWritten; }
    std::uint64_t BytesRead() const { return m_nRead; }

private:
    bool m_bStoring;
    std::uint64_t m_nWritten = 0;
    std::uint64_t m_nRead = 0;
};

class CDumpContext {};

class CObject {
public:
    static CRuntimeClass classCObject;

    virtual CRuntimeClass* GetRuntimeClass() const;
    virtual ~CObject() = default;
    virtual void Serialize(CArchive& ar);
    virtual void AssertValid() const;
    virtual void Dump(CDumpContext& dc) const;

    bool IsKindOf(const CRuntimeClass* cls) const;

protected:
    CObject() = default;
    CObject(const CObject&) = default;
    CObject& operator=(const CObject&) = default;
};

// Command target: the class between the root object and the thread.
class CCmdTarget : public CObject {
public:
    static CRuntimeClass classCCmdTarget;
    CRuntimeClass* GetRuntimeClass() const override;
    virtual const void* GetMessageMap() const { return nullptr; }
};

// Window stand-in: channel factories receive a parent-window pointer and only pass it on.
class CWnd : public CCmdTarget {};

// Enters a class record into the process-wide class list.
void AfxClassInit(CRuntimeClass* cls);

// Static initialiser helper: registers a class while its library loads.
struct AFX_CLASSINIT {
    explicit AFX_CLASSINIT(CRuntimeClass* cls) { AfxClassInit(cls); }
};
