/*
 * Moves samples through a fixed ring using two indexes and a held count. The indexes are equal
 * both when the ring is empty and when it is full, so only the count tells these apart.
 */
#include "shared/memory/SafeRingBuffer.hpp"

#include <algorithm>
#include <cstring>

bool SafeRingBuffer::read(std::int16_t* destination, std::size_t n)
{
    if (destination == nullptr || n == 0 || n > count)
        return false;
    const std::size_t first = std::min(n, capacity - readIndex);
    std::memcpy(destination, samples + readIndex, first * sizeof(std::int16_t));
    std::memcpy(destination + first, samples, (n - first) * sizeof(std::int16_t));
    readIndex = (readIndex + n) % capacity;
    count -= n;
    return true;
}

void SafeRingBuffer::write(const std::int16_t* source, std::size_t n)
{
    if (source == nullptr || n == 0)
        return;
    if (n > capacity) {
        source += n - capacity;
        n = capacity;
    }
    const std::size_t free = capacity - count;
    if (n > free) {
        // Skips the oldest samples before they are overwritten: with 7900 held and n = 300, free
        // is 100, so readIndex advances by 200 and count becomes 8000.
        readIndex = (readIndex + (n - free)) % capacity;
        count = capacity;
    } else {
        count += n;
    }
    const std::size_t first = std::min(n, capacity - writeIndex);
    std::memcpy(samples + writeIndex, source, first * sizeof(std::int16_t));
    std::memcpy(samples, source + first, (n - first) * sizeof(std::int16_t));
    writeIndex = (writeIndex + n) % capacity;
}

void SafeRingBuffer::clear()
{
    readIndex = 0;
    writeIndex = 0;
    count = 0;
}
