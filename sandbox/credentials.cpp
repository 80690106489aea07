/*
 * Holds the pieces behind credential checks: strict base64 and UUID parsing, login tokens and
 * their hashes, a challenge book for login, a replay guard for request ids, and a cache of parsed
 * public keys. Verify decodes an HTTP Basic header into token, signed time and signature. It looks
 * up the token and signing key in the store, checks the signature over the user part followed by
 * the request id, then admits the id to the guard. The guard keeps ids in sharded in-memory rings
 * and passes them to a committer thread that writes them to the store in batches; StoredUses tells
 * waiting requests when their batch is written or failed.
 */
#include "sandbox/credentials.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <functional>
#include <utility>

#include "lib/codec/base64.h"
#include "lib/codec/hex.h"
#include "lib/crypto/digest.h"
#include "lib/crypto/random.h"
#include "lib/error.h"

namespace vimzo::sandbox {
namespace {

// Each prune drops up to this many uses more than were added since the
// last, so that a backlog (a burst, a long stop) drains even while requests
// are few.
constexpr std::int64_t kMinPrune = 1024;

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

Verdict Refuse(int status, std::string error) {
  Verdict v;
  v.status = status;
  v.error = std::move(error);
  return v;
}

// Where an id's probe starts in the ring's index. Digests are uniform, so
// their first bytes do; the shard of the guard takes the last.
std::uint64_t Home(const RequestIdDigest& id) {
  std::uint64_t home;
  std::memcpy(&home, id.bytes.data(), sizeof home);
  return home;
}

bool VerifySignature(const crypto::EcPublicKey& key, ByteView message, ByteView signature) {
  try {
    return key.VerifySha384(message, signature);
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

std::optional<Bytes> StrictBase64Decode(std::string_view text) {
  // Text not a multiple of four is refused before decoding. At most two trailing '=' count as
  // padding, so a third '=' from the end fails the character check.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    if (!IsBase64Char(text[i])) return std::nullopt;
  }
  try {
    return codec::Base64Decode(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> CanonicalUuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  // Dashes must sit at 8, 13, 18 and 23, and upper-case hex is lowered, so each UUID has one text.
  for (std::size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
  }
  return out;
}

// 32 random bytes as 64 lower-case hex characters.
std::string NewToken() { return codec::HexLower(crypto::RandomBytes(32)); }

// SHA-384 of the token text. The same token always gives the same bytes, which serve as the
// store's key for the token.
Bytes TokenHash(std::string_view token) {
  const auto digest = crypto::Sha384(AsBytes(token));
  return Bytes(digest.begin(), digest.end());
}

ChallengeBook::Shard& ChallengeBook::ShardOf(const std::string& text) {
  return shards_[std::hash<std::string>{}(text) % kShards];
}

std::string ChallengeBook::Issue(Micros now) {
  // Strictly increasing, so that no two clients share a challenge.
  Micros last = last_.load();
  Micros t;
  do {
    // Two challenges asked for in the same microsecond get consecutive times. With last at 1000
    // and now at 1000, the next gets 1001, and FormatTime's six fraction digits keep their texts
    // apart.
    t = std::max(now, last + 1);
  } while (!last_.compare_exchange_weak(last, t));
  std::string text = FormatTime(t);
  Shard& shard = ShardOf(text);
  std::lock_guard lock(shard.mutex);
  // Capacity is split evenly among the shards, with at least one entry each.
  const std::size_t per_shard = std::max<std::size_t>(1, capacity_ / kShards);
  // Entries leave from the front, in issue order, once they are past the lifetime or to make room
  // for the new one.
  while (!shard.order.empty() && (shard.order.front().first <= now - kChallengeLifetime ||
                                  shard.order.size() >= per_shard)) {
    auto it = shard.issued.find(shard.order.front().second);
    // After a Redeem the text is no longer in the map. The time comparison keeps this step from
    // erasing an entry issued at another time.
    if (it != shard.issued.end() && it->second == shard.order.front().first) {
      shard.issued.erase(it);
    }
    shard.order.pop_front();
  }
  shard.issued.emplace(text, t);
  shard.order.emplace_back(t, text);
  return text;
}

bool ChallengeBook::Redeem(const std::string& challenge, Micros now) {
  Shard& shard = ShardOf(challenge);
  std::lock_guard lock(shard.mutex);
  auto it = shard.issued.find(challenge);
  if (it == shard.issued.end()) return false;
  const Micros issued = it->second;
  // The entry is erased before the time check, so a challenge is redeemed at most once, even when
  // it comes too late.
  shard.issued.erase(it);
  // Accepted while issued within kChallengeLifetime before now and at most one second ahead of
  // now.
  return issued > now - kChallengeLifetime && issued <= now + kMicrosPerSecond;
}

std::size_t RequestIdRing::Find(const RequestIdDigest& id) const {
  // Reindex sizes the index as a power of two, so the mask wraps probes. Append keeps the index at
  // most half full, so a free slot always ends the search.
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = Home(id) & mask;; i = (i + 1) & mask) {
    if (index_[i] == kFree || At(index_[i]).id == id) return i;
  }
}

void RequestIdRing::Append(std::size_t slot, const RequestIdDigest& id, Micros forget_at) {
  // A slot stores the entry's ring position counted from front_ and masked. Popping the front only
  // advances front_, with no rewrite of the index.
  index_[slot] = static_cast<std::uint32_t>((front_ + ring_.size()) & kPositionMask);
  ring_.push_back({id, forget_at});
  // Reindexes when entries exceed half the slots, keeping probe runs short and a free slot always
  // reachable.
  if (2 * ring_.size() > index_.size()) Reindex();
}

void RequestIdRing::Erase(std::size_t slot) {
  // Linear probing without tombstones: the entries after the gap that may
  // move back into it do, until a free slot ends the run.
  const std::size_t mask = index_.size() - 1;
  for (std::size_t next = (slot + 1) & mask; index_[next] != kFree; next = (next + 1) & mask) {
    // An entry moves back only if the gap lies between its home and its own slot in probe order.
    // With mask 7 and a gap at 4, an entry at 5 whose home is 3 moves (2 >= 1), but one whose home
    // is 5 stays (0 < 1).
    if (((next - Home(At(index_[next]).id)) & mask) >= ((next - slot) & mask)) {
      index_[slot] = index_[next];
      slot = next;
    }
  }
  index_[slot] = kFree;
}

void RequestIdRing::Reindex() {
  // At least twice the entries plus two, rounded up to a power of two: 100 entries give 256 slots,
  // unless kLeastSlots is larger.
  const std::size_t slots = std::bit_ceil(std::max(kLeastSlots, 2 * ring_.size() + 2));
  index_.assign(slots, kFree);
  std::uint32_t position = front_;
  for (const Entry& entry : ring_) {
    // When an id occurs more than once in the ring, Find lands on its earlier entry and the later
    // position overwrites it, so the index points at the latest use.
    index_[Find(entry.id)] = position;
    position = (position + 1) & kPositionMask;
  }
}

void RequestIdRing::Forget(Micros now) {
  if (ring_.empty() || ring_.front().forget_at > now) return;
  do {
    // Unless a later use of the id holds its slot.
    const std::size_t slot = Find(ring_.front().id);
    if (index_[slot] == front_) Erase(slot);
    ring_.pop_front();
    front_ = (front_ + 1) & kPositionMask;
  } while (!ring_.empty() && ring_.front().forget_at <= now);
  // The index shrinks once fewer than an eighth of its slots hold entries.
  if (index_.size() > kLeastSlots && 8 * ring_.size() < index_.size()) Reindex();
}

bool RequestIdRing::Add(const RequestIdDigest& id, Micros now, Micros forget_at) {
  const std::size_t slot = Find(id);
  // An id whose time came may still wait behind one kept longer: its new
  // use goes to the back like any other, and the old one leaves with the front.
  if (index_[slot] != kFree && At(index_[slot]).forget_at > now) return false;
  Append(slot, id, forget_at);
  return true;
}

void RequestIdRing::Restore(const RequestIdDigest& id, Micros forget_at) {
  const std::size_t slot = Find(id);
  // Of several stored uses of one id, the one with the latest forget time is kept.
  if (index_[slot] == kFree || At(index_[slot]).forget_at < forget_at) {
    Append(slot, id, forget_at);
  }
}

void StoredUses::Wait() {
  std::unique_lock lock(mutex_);
  // Blocks until Finish runs. Each waiter then gets the same failure, rethrown on every call.
  finished_.wait(lock, [this] { return done_; });
  if (failure_) std::rethrow_exception(failure_);
}

void StoredUses::Then(std::function<void()> then) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock: if Finish has already run, the callback runs at once on the caller's
    // thread, outside the lock.
    if (!done_) {
      then_.push_back(std::move(then));
      return;
    }
  }
  then();
}

bool StoredUses::done() {
  std::lock_guard lock(mutex_);
  return done_;
}

void StoredUses::Finish(std::exception_ptr failure) {
  std::vector<std::function<void()>> then;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    failure_ = failure;
    // Callbacks run on the finishing thread, after the lock is released and waiters are woken.
    then.swap(then_);
  }
  finished_.notify_all();
  for (auto& next : then) next();
}

ReplayGuard::ReplayGuard(Store& store, Micros remember_for, Micros started)
    : store_(store),
      remember_for_(remember_for),
      started_(started),
      uses_lost_(!store.BeginGuardedRun()) {
  // Every stored use is restored with its forget time before the committer thread starts.
  store_.RequestIds([this](const RequestIdUse& use) {
    ShardOf(use.id).ids.Restore(use.id, use.used + remember_for_);
  });
  committer_ = std::thread([this] { CommitUntilStopped(); });
}

ReplayGuard::~ReplayGuard() {
  // Stop comes first, so the committer has written its last batch before the run is marked ended.
  Stop();
  try {
    store_.EndGuardedRun();
  } catch (const std::exception&) {
    // Every use is in the store already; only an older mark of lost uses
    // stays for the next guard.
  }
}

void ReplayGuard::Stop() {
  {
    std::lock_guard lock(commit_mutex_);
    // The flag is set under the commit mutex, so the committer cannot miss the wake-up between its
    // check and its wait.
    stopping_ = true;
  }
  admitted_.notify_one();
  if (committer_.joinable()) committer_.join();
}

ReplayGuard::Shard& ReplayGuard::ShardOf(const RequestIdDigest& id) {
  // Uses the last digest byte, while the ring's probe starts from the first eight, so shard choice
  // and slot choice draw on different bytes.
  return shards_[id.bytes.back() % kShards];
}

std::shared_ptr<StoredUses> ReplayGuard::Admit(std::string_view request_id, Micros now) {
  const RequestIdDigest id = RequestIdDigest::Of(request_id);
  Shard& shard = ShardOf(id);
  {
    std::lock_guard lock(shard.mutex);
    shard.ids.Forget(now);
    // Expired uses are forgotten first, so an id whose time has run out can be used again here.
    if (!shard.ids.Add(id, now, now + remember_for_)) return nullptr;
  }
  std::shared_ptr<StoredUses> uses;
  bool wake = false;
  {
    std::lock_guard lock(commit_mutex_);
    // Every request admitted into the same batch shares one StoredUses.
    uses = open_;
    uses->uses_.push_back({id, now});
    latest_ = std::max(latest_, now);
    if (uses->uses_.size() == 1) opened_ = std::chrono::steady_clock::now();
    // The committer is woken on a batch's first use, to start its gathering wait, and when the
    // batch reaches kGatherMost, to write it without waiting out the timer.
    wake = uses->uses_.size() == 1 || uses->uses_.size() == kGatherMost;
  }
  if (wake) admitted_.notify_one();
  return uses;
}

void ReplayGuard::CommitUntilStopped() {
  std::unique_lock lock(commit_mutex_);
  while (true) {
    admitted_.wait(lock, [this] { return stopping_ || !open_->uses_.empty(); });
    if (open_->uses_.empty()) return;  // stopping, with nothing left
    // gather_ is set after a batch of more than one use, or when more arrived during a write.
    // Under load the committer waits up to kGather for more uses, while a lone request is written
    // at once.
    if (gather_) {
      admitted_.wait_until(lock, opened_ + kGather,
                           [this] { return stopping_ || open_->uses_.size() >= kGatherMost; });
    }
    // A fresh batch opens before the write, so requests admitted during it join the next batch.
    const std::shared_ptr<StoredUses> uses = std::exchange(open_, std::make_shared<StoredUses>());
    added_since_prune_ += static_cast<std::int64_t>(uses->uses_.size());
    // Uses are added about in the order of their times, so forgotten ones
    // come first: dropping up to twice as many as were added keeps up.
    const Micros latest = latest_;
    const bool prune = latest - pruned_at_ >= kPruneInterval;
    const Micros forget_before = latest - remember_for_;
    // With 300 uses added since the last prune, up to 2*300 + 1024 = 1624 old uses may be dropped.
    const std::int64_t forget_at_most = prune ? 2 * added_since_prune_ + kMinPrune : 0;
    // The store write runs unlocked, so Admit is not held up by it.
    lock.unlock();
    std::exception_ptr failure;
    try {
      store_.AddRequestIds(uses->uses_, forget_before, forget_at_most);
    } catch (...) {
      failure = std::current_exception();
    }
    uses->Finish(failure);
    lock.lock();
    gather_ = uses->uses_.size() > 1 || !open_->uses_.empty();
    // A failed write leaves the prune pending, so the next batch tries again with a larger count.
    if (prune && !failure) {
      pruned_at_ = latest;
      added_since_prune_ = 0;
    }
  }
}

std::shared_ptr<const crypto::EcPublicKey> KeyCache::Get(const std::string& pem) {
  {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(pem);
    if (it != keys_.end()) {
      // A hit moves the key to the front of recent_, so the back is always the least recently
      // used.
      recent_.splice(recent_.begin(), recent_, it->second);
      return it->second->key;
    }
  }
  // Parsed without the lock, so that other requests go on meanwhile.
  auto key =
      std::make_shared<const crypto::EcPublicKey>(crypto::EcPublicKey::FromPem(AsBytes(pem)));
  std::lock_guard lock(mutex_);
  // The copy parsed here is returned but not cached; the one already in the cache stays.
  if (keys_.count(pem) != 0) return key;  // another request parsed it meanwhile
  // Evicts the least recently used key to stay within capacity.
  if (keys_.size() >= capacity_ && !recent_.empty()) {
    keys_.erase(recent_.back().pem);
    recent_.pop_back();
  }
  recent_.push_front({pem, key});
  keys_.emplace(recent_.front().pem, recent_.begin());
  return key;
}

Verdict CredentialVerifier::Verify(std::string_view authorization, std::string_view request_id,
                                   Micros now) {
  constexpr std::string_view kBasic = "Basic ";
  if (authorization.empty()) return Refuse(401, "credentials required");
  if (authorization.size() < kBasic.size() ||
      !std::equal(kBasic.begin(), kBasic.end(), authorization.begin(),
                  [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
    return Refuse(401, "credentials must be HTTP Basic");
  }
  // Checked before any decoding, so a missing or oversized id costs no further work.
  if (request_id.empty() || request_id.size() > kMaxRequestIdSize) {
    return Refuse(401, "X-Request-Id missing or too long");
  }
  const auto decoded = StrictBase64Decode(authorization.substr(kBasic.size()));
  if (!decoded) return Refuse(401, "malformed credentials");
  const std::string_view pair = AsChars(*decoded);
  const auto colon = pair.find(':');
  if (colon == std::string_view::npos) return Refuse(401, "malformed credentials");
  const std::string_view user = pair.substr(0, colon);
  const auto comma = user.find(',');
  // The user part is the token, a comma, then base64 of the signed time. The password part is the
  // base64 signature.
  if (comma == std::string_view::npos) return Refuse(401, "malformed credentials");
  const std::string_view token = user.substr(0, comma);
  const auto time_text = StrictBase64Decode(user.substr(comma + 1));
  const auto signature = StrictBase64Decode(pair.substr(colon + 1));
  if (token.empty() || !time_text || !signature) return Refuse(401, "malformed credentials");
  const auto time = ParseTime(AsChars(*time_text));
  if (!time) return Refuse(401, "malformed credential time");

  const auto record = store_.Token(TokenHash(token));
  if (!record) return Refuse(401, "unknown token");
  // Expiry and the time window use the same now. The window reaches window_ either side of it,
  // bounds included.
  if (record->expires <= now) return Refuse(401, "token expired");
  if (*time < now - window_ || *time > now + window_) {
    return Refuse(401, "credential time outside the window");
  }
  const auto key = store_.Key(record->user_id, kSigningKeys, record->key_index);
  if (!key || !key->active) return Refuse(401, "signing key no longer active");

  // The signed message is the user part exactly as sent followed by the request id, so one
  // signature covers the token, the time and the id.
  Bytes message(user.begin(), user.end());
  message.insert(message.end(), request_id.begin(), request_id.end());
  std::shared_ptr<const crypto::EcPublicKey> public_key;
  try {
    public_key = keys_.Get(key->pub_pem);
  } catch (const Error&) {
    return Refuse(401, "signing key unusable");
  }
  if (!VerifySignature(*public_key, message, *signature)) return Refuse(401, "bad signature");
  if (replays_.MayReplayLostUse(*time)) {
    return Refuse(401, "credential time before the server's restart");
  }
  // Only a verified request burns its id, so nobody can block ids in advance.
  Verdict v;
  v.stored = replays_.Admit(request_id, now);
  if (!v.stored) return Refuse(401, "replayed request id");
  v.status = 0;
  v.user_id = record->user_id;
  v.key_index = record->key_index;
  return v;
}

Verdict CredentialVerifier::VerifyLogin(const std::string& user_id, std::int64_t key_index,
                                        const std::string& challenge, std::string_view verification,
                                        Micros now, ChallengeBook& challenges) {
  const auto signature = StrictBase64Decode(verification);
  if (!signature) return Refuse(401, "malformed verification");
  const auto key = store_.Key(user_id, kSigningKeys, key_index);
  if (!key) return Refuse(401, "no such user or signing key");
  if (!key->active) return Refuse(401, "signing key is not active");
  std::shared_ptr<const crypto::EcPublicKey> public_key;
  try {
    public_key = keys_.Get(key->pub_pem);
  } catch (const Error&) {
    return Refuse(401, "signing key unusable");
  }
  // The signature is checked before redemption, so a bad signature does not use up the challenge.
  if (!VerifySignature(*public_key, AsBytes(challenge), *signature)) {
    return Refuse(401, "bad signature");
  }
  // Redeemed only after the signature holds, so each issued challenge serves for one login.
  if (!challenges.Redeem(challenge, now)) {
    return Refuse(401, "challenge is not a time this server issued within the last minute");
  }
  Verdict v;
  v.status = 0;
  v.user_id = user_id;
  v.key_index = key_index;
  return v;
}

}  // namespace vimzo::sandbox
