// The host's byte array, which every received byte passes through, against a plain vector:
// any sequence of appends (from outside and from the array itself), removals anywhere,
// copies and moves leaves the same bytes, and memory is given back once the bytes shrink.
//
// Input: a sequence of operations, each a code byte followed by its arguments.

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "host/ExByteArray.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Large blocks stop here, so that every execution stays quick.
constexpr std::size_t kMaxModel = 64 * 1024;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_at >= m_size; }
    std::uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // A count that may be negative or far beyond the array.
    int Count() { return static_cast<int>(static_cast<std::int8_t>(Byte())) * 7; }
    const std::uint8_t* Take(std::size_t& n) {
        n = std::min(n, m_size - m_at);
        const std::uint8_t* p = m_data + m_at;
        m_at += n;
        return p;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

void Same(const CExByteArray& array, const Bytes& model) {
    VZ_FUZZ_CHECK(array.GetSize() == static_cast<int>(model.size()));
    VZ_FUZZ_CHECK(array.IsEmpty() == model.empty());
    VZ_FUZZ_CHECK(array.Span().size() == model.size());
    VZ_FUZZ_CHECK(model.empty() || std::memcmp(array.GetData(), model.data(), model.size()) == 0);
    // Bytes are given back once the array holds far fewer than it has room for.
    VZ_FUZZ_CHECK(array.GetCapacity() >= model.size());
    VZ_FUZZ_CHECK(array.GetCapacity() <= std::max<std::size_t>(4096, 8 * model.size()));
}

void ModelRemove(Bytes& model, int index, int count) {
    const int size = static_cast<int>(model.size());
    if (index < 0 || count <= 0 || index >= size) {
        return;
    }
    count = std::min(count, size - index);
    model.erase(model.begin() + index, model.begin() + index + count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    CExByteArray array;
    Bytes model;
    while (!in.Empty()) {
        switch (in.Byte() % 9) {
            case 0: {  // append bytes of the input
                std::size_t n = in.Byte();
                const std::uint8_t* p = in.Take(n);
                VZ_FUZZ_CHECK(array.Add(p, static_cast<int>(n)) == static_cast<int>(n));
                model.insert(model.end(), p, p + n);
                break;
            }
            case 1: {  // append a large block, past the size the array keeps without asking
                if (model.size() > kMaxModel) {
                    break;
                }
                const Bytes block(static_cast<std::size_t>(in.Byte()) * 64 + 1, in.Byte());
                array.Add(block);
                model.insert(model.end(), block.begin(), block.end());
                break;
            }
            case 2: {  // remove anywhere, with indexes and counts of any sign and size
                const int index = in.Count();
                const int count = in.Count();
                array.Remove(index, count);
                ModelRemove(model, index, count);
                break;
            }
            case 3: {  // take bytes off the front, as the receive pass does
                const int count = in.Byte();
                array.Remove(0, count);
                ModelRemove(model, 0, count);
                break;
            }
            case 4:
                array.RemoveAll();
                model.clear();
                break;
            case 5: {  // append some of the array's own bytes
                if (model.empty()) {
                    break;
                }
                const std::size_t from = in.Byte() % model.size();
                const std::size_t n = std::min<std::size_t>(in.Byte() + 1, model.size() - from);
                array.Add(array.GetData() + from, static_cast<int>(n));
                const Bytes part(model.begin() + static_cast<long>(from),
                                 model.begin() + static_cast<long>(from + n));
                model.insert(model.end(), part.begin(), part.end());
                break;
            }
            case 6: {  // copies and moves
                CExByteArray copy(array);
                Same(copy, model);
                CExByteArray other;
                other.Add(model.data(), in.Byte() % 3 == 0 ? 0 : static_cast<int>(model.size()));
                other = copy;
                Same(other, model);
                array = std::move(other);
                break;
            }
            case 7: {  // appends that add nothing
                const std::uint8_t byte = in.Byte();
                VZ_FUZZ_CHECK(array.Add(nullptr, 5) == 0);
                VZ_FUZZ_CHECK(array.Add(&byte, 0) == 0);
                VZ_FUZZ_CHECK(array.Add(&byte, -1) == 0);
                break;
            }
            case 8: {  // a moved-from array is empty and usable
                CExByteArray taken(std::move(array));
                Same(taken, model);
                // NOLINTNEXTLINE(bugprone-use-after-move): what a move leaves is the point
                VZ_FUZZ_CHECK(array.IsEmpty());
                array = std::move(taken);
                break;
            }
        }
        Same(array, model);
    }
    return 0;
}
