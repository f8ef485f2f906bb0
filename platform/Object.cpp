/*
 * Supplies the root class records and the type queries built on them. Each record names its base
 * through a function, so IsDerivedFrom climbs from record to record until GetBaseClass gives null
 * at CObject.
 */
#include "platform/Object.h"

#include <cstring>

CRuntimeClass CObject::classCObject = {"CObject", sizeof(CObject), 0xFFFF,
                                       nullptr,   nullptr,         nullptr};

static CRuntimeClass* GetCObjectClass() {
    return &CObject::classCObject;
}

CRuntimeClass CCmdTarget::classCCmdTarget = {"CCmdTarget", sizeof(CCmdTarget), 0xFFFF,
                                             nullptr,      &GetCObjectClass,   nullptr};

CObject* CRuntimeClass::CreateObject() const {
    return m_pfnCreateObject ? m_pfnCreateObject() : nullptr;
}

bool CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const {
    // Starts at the class itself, so a class counts as derived from itself. Records are compared
    // by address, not by name.
    for (const CRuntimeClass* c = this; c != nullptr; c = c->GetBaseClass()) {
        if (c == base) {
            return true;
        }
    }
    return false;
}

void CArchive::Write(const void*, std::uint32_t count) {
    m_nWritten += count;
}

std::uint32_t CArchive::Read(void* data, std::uint32_t count) {
    // The stand-in archive holds no data: a read yields zero bytes.
    if (data != nullptr && count > 0) {
        std::memset(data, 0, count);
    }
    m_nRead += 0;
    // The buffer is zeroed but the count is 0, so BytesRead stays at 0.
    return 0;
}

CRuntimeClass* CObject::GetRuntimeClass() const {
    return &classCObject;
}
void CObject::Serialize(CArchive&) {}
void CObject::AssertValid() const {}
void CObject::Dump(CDumpContext&) const {}

bool CObject::IsKindOf(const CRuntimeClass* cls) const {
    // GetRuntimeClass is virtual, so the test uses the object's actual class.
    return GetRuntimeClass()->IsDerivedFrom(cls);
}

CRuntimeClass* CCmdTarget::GetRuntimeClass() const {
    return &classCCmdTarget;
}
