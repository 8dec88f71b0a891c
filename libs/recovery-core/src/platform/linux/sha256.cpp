#ifndef _WIN32
#include "kestrel/core/platform/sha256.hpp"

#include <cstdlib>
#include <openssl/evp.h>

namespace kestrel::core::platform {

struct Sha256::State {
    EVP_MD* md = nullptr;
    EVP_MD_CTX* ctx = nullptr;
    ~State() {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }
};

namespace {
void check(int ok) {
    if (ok != 1) {
        std::abort();
    }
}
} // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // Fetched from the providers, so no engine can stand in: the default provider runs the CPU's
    // SHA instructions where it has them (OPENSSL_ia32cap tells which code it picked).
    state_->md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    state_->ctx = EVP_MD_CTX_new();
    if (state_->md == nullptr || state_->ctx == nullptr) {
        std::abort();
    }
    check(EVP_DigestInit_ex2(state_->ctx, state_->md, nullptr));
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) {
        check(EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()));
    }
}

Sha256Digest Sha256::finish_copy() const {
    State copy;
    copy.ctx = EVP_MD_CTX_new();
    if (copy.ctx == nullptr) {
        std::abort();
    }
    check(EVP_MD_CTX_copy_ex(copy.ctx, state_->ctx));
    Sha256Digest out{};
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(copy.ctx, out.data(), &length));
    if (length != out.size()) {
        std::abort();
    }
    return out;
}

} // namespace kestrel::core::platform
#endif
