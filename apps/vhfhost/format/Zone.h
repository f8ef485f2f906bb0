#pragma once
// Named time zones (IANA names, "Asia/Shanghai") from the system's time-zone database,
// for channels and RTUs whose clock keeps another zone than the host's. A zone is looked
// up once, when the configuration is read, and lives as long as the program.

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace vhfhost {

class Zone;

// The zone of that name; null when the database has none (or there is no database).
const Zone* FindZone(std::string_view name);
const std::string& ZoneName(const Zone& zone);

// The wall-clock time of `t` in the zone with the zone's offset, RFC 3339
// ("2009-07-17T00:00:00+08:00"), written to `to` (room for kTimeTextRoom characters);
// its length. A null zone is the host's.
std::size_t WriteZonedTime(char* to, std::time_t t, const Zone* zone);
void AppendZonedTime(std::string& out, std::time_t t, const Zone* zone);

}  // namespace vhfhost
