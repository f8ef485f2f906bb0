/*
 * Resolves zone names to Zone objects kept in one process-wide map and writes instants in those
 * zones. FindZone hands out plain pointers, which the other functions read without its mutex. The
 * date library supplies only the offset for the instant; the text itself comes from TimeText, so
 * zoned and host times share one layout.
 */
#include "apps/vhfhost/format/Zone.h"

#include <date/tz.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "apps/vhfhost/format/TimeText.h"

namespace vhfhost {

class Zone {
public:
    Zone(const date::time_zone* tz, std::string name) : m_tz(tz), m_name(std::move(name)) {}
    const date::time_zone* Tz() const { return m_tz; }
    const std::string& Name() const { return m_name; }

private:
    const date::time_zone* m_tz;
    std::string m_name;
};

const Zone* FindZone(std::string_view name) {
    static std::mutex mutex;
    // Entries are never erased, and each Zone has its own allocation, so a returned pointer stays
    // good while the map grows.
    static std::map<std::string, std::unique_ptr<Zone>, std::less<>> zones;
    std::scoped_lock lock(mutex);
    if (auto it = zones.find(name); it != zones.end()) {
        return it->second.get();
    }
    const date::time_zone* tz = nullptr;
    try {
        tz = date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;  // no such zone, or no database to look in
    }
    auto zone = std::make_unique<Zone>(tz, std::string(name));
    // Taken before the move below, which leaves `zone` null.
    const Zone* found = zone.get();
    zones.emplace(std::string(name), std::move(zone));
    return found;
}

const std::string& ZoneName(const Zone& zone) {
    return zone.Name();
}

std::size_t WriteZonedTime(char* to, std::time_t t, const Zone* zone) {
    if (zone == nullptr) {
        return WriteLocalTimeWithOffset(to, t);
    }
    const date::sys_seconds when{std::chrono::seconds(t)};
    const long offset = static_cast<long>(zone->Tz()->get_info(when).offset.count());
    return WriteTimeWithOffset(to, t, offset);
}

void AppendZonedTime(std::string& out, std::time_t t, const Zone* zone) {
    char text[kTimeTextRoom];
    out.append(text, WriteZonedTime(text, t, zone));
}

}  // namespace vhfhost
