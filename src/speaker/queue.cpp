/*
 * Holds the text being spoken and those that wait, in one deque whose first alerts_ items are the
 * alerts and whose rest are the other texts. A text enters by Add, moves to current_ by TakeNext,
 * and leaves it by Finish, which counts it, or by PutBack, which does not. Nothing here locks, so
 * callers must keep threads apart.
 */
#include "speaker/queue.h"

#include <iterator>
#include <string>
#include <utility>

namespace speakd {

std::expected<bool, SpeakError> AnnouncementQueue::Add(Item item) {
  const Priority priority = item.announcement.priority;
  // Tested before the limit, so a low text meeting a full queue is told busy.
  if (priority == Priority::low && (current_ || !waiting_.empty())) {
    return std::unexpected(SpeakError{ErrorKind::busy, std::string(kBusyText)});
  }
  if (waiting_.size() >= kMaxWaiting) {
    return std::unexpected(SpeakError{ErrorKind::full, std::string(kFullText)});
  }
  if (priority != Priority::alert) {
    waiting_.push_back(std::move(item));
    return false;
  }
  // Behind the earlier alerts: with a1, n1 waiting, a2 goes to index 1.
  waiting_.insert(waiting_.begin() + static_cast<std::ptrdiff_t>(alerts_), std::move(item));
  ++alerts_;
  return current_ && current_->item.announcement.priority != Priority::alert;
}

bool AnnouncementQueue::TakeNext(std::chrono::system_clock::time_point now) {
  if (current_ || waiting_.empty()) return false;
  current_.emplace(Speaking{std::move(waiting_.front()), now});
  waiting_.pop_front();
  // Alerts lead the deque, so while there are any the front just taken was one.
  if (alerts_ > 0) --alerts_;
  return true;
}

void AnnouncementQueue::PutBack(std::size_t next_piece) {
  if (!current_) return;
  Item item = std::move(current_->item);
  current_.reset();
  item.next_piece = next_piece;
  const bool alert = item.announcement.priority == Priority::alert;
  // No limit is checked here, so an interrupted text is never lost to a full queue.
  waiting_.insert(waiting_.begin() + static_cast<std::ptrdiff_t>(alerts_), std::move(item));
  if (alert) ++alerts_;
}

// Needs a current text: current_ is read unchecked.
AnnouncementQueue::Item AnnouncementQueue::Finish(bool spoken) {
  Item item = std::move(current_->item);
  current_.reset();
  ++(spoken ? spoken_ : failed_);
  return item;
}

std::deque<AnnouncementQueue::Item> AnnouncementQueue::TakeWaiting() {
  std::deque<Item> taken;
  taken.swap(waiting_);
  alerts_ = 0;
  failed_ += taken.size();
  return taken;
}

QueueStatus AnnouncementQueue::Status() const {
  QueueStatus status;
  if (current_) {
    const Announcement& a = current_->item.announcement;
    status.speaking = QueueEntry{a.text, a.priority, a.source, current_->since};
  }
  status.waiting.reserve(waiting_.size());
  for (const Item& item : waiting_) {
    const Announcement& a = item.announcement;
    status.waiting.push_back(QueueEntry{a.text, a.priority, a.source, {}});
  }
  status.spoken = spoken_;
  status.failed = failed_;
  status.started = started_;
  return status;
}

}  // namespace speakd
