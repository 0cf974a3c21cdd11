/*
 * Implements the controller life cycle, containment and modal presentation. An appearance
 * transition runs in two steps: beginAppearanceTransition records the direction and calls the
 * will-callbacks, and endAppearanceTransition sets visibility from that direction and calls the
 * did-callbacks. present and dismiss link controllers through an owning presented_ pointer and a
 * weak presenting_ one. They hand the transition to the environment's presenter when there is one,
 * and otherwise run both steps at once and then call the completion.
 */
#include "platform/ui/ViewController.h"

#include <atomic>

#include "platform/core/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"

namespace platform {

namespace {
// Pre-increment gives the first controller 1, so no controller has identity 0; the atomic keeps
// identities distinct across threads.
std::atomic<uint64_t> lastIdentity{0};
}  // namespace

ViewController::ViewController(std::shared_ptr<UIEnvironment> environment)
    : environment_(std::move(environment)), identity_(++lastIdentity) {}

void ViewController::loadViewIfNeeded() {
  if (viewLoaded_) return;
  // Set before viewDidLoad, so a viewDidLoad that calls loadViewIfNeeded again returns at once.
  viewLoaded_ = true;
  viewDidLoad();
  // Iterates over a copy, since a child's viewDidLoad may add or remove children.
  for (const auto& child : std::vector(children_)) child->loadViewIfNeeded();
}

Signal<const ViewController&, AppearanceEvent>& ViewController::appearanceEvents() {
  static Signal<const ViewController&, AppearanceEvent> signal;
  return signal;
}

void ViewController::beginAppearanceTransition(bool appearing, bool animated) {
  if (appearing) loadViewIfNeeded();
  // Keep this controller alive while its callbacks run.
  auto self = weak_from_this().lock();
  inTransition_ = true;
  appearing_ = appearing;
  if (appearing) {
    viewWillAppear(animated);
    appearanceEvents().emit(*this, AppearanceEvent::willAppear);
  } else {
    viewWillDisappear(animated);
    appearanceEvents().emit(*this, AppearanceEvent::willDisappear);
  }
  for (const auto& child : std::vector(children_)) {
    // Only children whose views this controller shows begin the transition; the end step goes to
    // every child, and children with no transition under way return at once.
    if (showsChildView(*child)) child->beginAppearanceTransition(appearing, animated);
  }
}

void ViewController::endAppearanceTransition() {
  // An end with no matching begin, or a second end, does nothing.
  if (!inTransition_) return;
  auto self = weak_from_this().lock();
  inTransition_ = false;
  // visible_ changes only here, so during the will-callbacks it still holds the old state.
  visible_ = appearing_;
  if (appearing_) {
    viewDidAppear(false);
    appearanceEvents().emit(*this, AppearanceEvent::didAppear);
    beingPresented_ = false;
  } else {
    viewDidDisappear(false);
    appearanceEvents().emit(*this, AppearanceEvent::didDisappear);
  }
  for (const auto& child : std::vector(children_)) child->endAppearanceTransition();
}

std::shared_ptr<Window> ViewController::window() const {
  // A child lies in a window only when its parent shows its view and the parent lies in one; a
  // presented controller takes its presenter's window.
  if (auto parent = parent_.lock()) return parent->showsChildView(*this) ? parent->window() : nullptr;
  if (auto presenting = presenting_.lock()) return presenting->window();
  auto window = rootOfWindow_.lock();
  // A window whose root has since been replaced gives no window.
  if (window && window->rootViewController().get() != this) return nullptr;
  return window;
}

bool ViewController::showsChildView(const ViewController&) const { return true; }

ViewNode ViewController::screenNode(const std::string& id) const {
  ViewNode node("screen", id);
  node.properties["class"] = className();
  return node;
}

ViewNode ViewController::snapshot() const { return screenNode(className()); }

void ViewController::registerAction(const std::string& name, ActionHandler handler) {
  actions_[name] = std::move(handler);
}

bool ViewController::performAction(const std::string& name, const Object& value) {
  auto it = actions_.find(name);
  // Names that are not registered fall through to the navigation item's actions.
  if (it == actions_.end()) return navigationItem_.perform(name);
  auto self = weak_from_this().lock();
  // Copied, so the handler survives if the call re-registers its name or changes the map.
  ActionHandler handler = it->second;
  handler(value);
  return true;
}

std::vector<std::string> ViewController::actionNames() const {
  std::vector<std::string> names;
  for (const auto& [name, handler] : actions_) names.push_back(name);
  return names;
}

void ViewController::addChild(const std::shared_ptr<ViewController>& child) {
  auto self = weak_from_this().lock();
  // Refuses null, this controller itself, and a controller not owned by a shared_ptr, which has no
  // weak self to give the child.
  if (!child || child.get() == this || !self) return;
  // Detaches the child from any former parent first, so it is never in two children_ lists.
  child->removeFromParent();
  child->setParent(self);
  children_.push_back(child);
  if (viewLoaded_) child->loadViewIfNeeded();
}

void ViewController::removeFromParent() {
  auto parent = parent_.lock();
  parent_.reset();
  if (!parent) return;
  std::erase_if(parent->children_, [this](const std::shared_ptr<ViewController>& c) { return c.get() == this; });
}

std::shared_ptr<NavigationController> ViewController::navigationController() {
  for (std::shared_ptr<ViewController> controller = weak_from_this().lock(); controller; controller = controller->parent()) {
    if (auto navigation = std::dynamic_pointer_cast<NavigationController>(controller)) return navigation;
  }
  return nullptr;
}

void ViewController::present(const std::shared_ptr<ViewController>& controller, bool animated,
                             std::function<void()> completion) {
  if (!controller) return;
  if (presented_) {
    log::write(LogLevel::Warning, "platform", "ui", "",
               "Attempt to present " + controller->className() + " on " + className() +
                   " which is already presenting " + presented_->className());
    return;
  }
  if (controller->presentingViewController() || controller->parent()) {
    log::write(LogLevel::Warning, "platform", "ui", "",
               "Attempt to present " + controller->className() + " which is already shown");
    return;
  }
  presented_ = controller;
  controller->presenting_ = weak_from_this();
  controller->beingPresented_ = true;
  if (environment_ && environment_->presenter) {
    environment_->presenter->present(*this, controller, animated, std::move(completion));
  } else {
    controller->beginAppearanceTransition(true, animated);
    controller->endAppearanceTransition();
    if (completion) completion();
  }
}

void ViewController::dismiss(bool animated, std::function<void()> completion) {
  // On a presenting controller the chain starts at the controller it presents; on a presented one
  // it starts at the presenter, so the same call removes this controller and everything above it.
  std::shared_ptr<ViewController> presenting = presented_ ? weak_from_this().lock() : presentingViewController();
  if (!presenting || !presenting->presented_) return;
  std::vector<std::shared_ptr<ViewController>> chain;
  for (auto controller = presenting->presented_; controller; controller = controller->presented_) {
    chain.push_back(controller);
  }
  // Unlink first, so that callbacks during the transition see the new state;
  // `chain` keeps the controllers alive until the transition is over.
  presenting->presented_.reset();
  for (const auto& controller : chain) {
    controller->presenting_.reset();
    controller->beingPresented_ = false;
  }
  // Breaks the links inside the chain; the last controller's presented_ is already null.
  for (size_t i = 0; i + 1 < chain.size(); ++i) chain[i]->presented_.reset();
  if (presenting->environment_ && presenting->environment_->presenter) {
    presenting->environment_->presenter->dismiss(*presenting, chain, animated, std::move(completion));
  } else {
    // Without a presenter, controllers disappear top first, from the end of the chain down.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      (*it)->beginAppearanceTransition(false, animated);
      (*it)->endAppearanceTransition();
    }
    if (completion) completion();
  }
}

std::shared_ptr<ViewController> ViewController::topPresentedViewController() {
  std::shared_ptr<ViewController> top = weak_from_this().lock();
  while (top && top->presented_) top = top->presented_;
  return top;
}

}  // namespace platform
