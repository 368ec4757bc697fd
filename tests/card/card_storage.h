// A BissCard built in storage of a chosen fill, the way the process's two
// static cards are built in zeroed storage.
#pragma once

#include <cstring>
#include <new>

#include "card/BissCard.h"

namespace cardtest {

class CardStorage {
public:
    explicit CardStorage(unsigned char fill = 0) {
        std::memset(storage_, fill, sizeof storage_);
        card_ = new (storage_) BissCard;
    }
    ~CardStorage() { Destroy(); }
    CardStorage(const CardStorage&) = delete;
    CardStorage& operator=(const CardStorage&) = delete;

    BissCard* operator->() { return card_; }
    BissCard& operator*() { return *card_; }
    // Runs the destructor now; the bytes it left stay readable via bytes().
    void Destroy() {
        if (card_ != nullptr) {
            card_->~BissCard();
            card_ = nullptr;
        }
    }
    const unsigned char* bytes() const { return storage_; }
    template <typename T>
    T FieldAt(size_t offset) const {
        T value;
        std::memcpy(&value, storage_ + offset, sizeof value);
        return value;
    }

private:
    alignas(BissCard) unsigned char storage_[sizeof(BissCard)];
    BissCard* card_ = nullptr;
};

}  // namespace cardtest
