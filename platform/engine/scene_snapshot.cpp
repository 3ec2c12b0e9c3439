/*
 * Records the scene and kept trees and later puts the same objects back as they were, without
 * recreating any. Save walks parents before children, storing placement, flags and child order,
 * and collects one restoring function per component. Restore removes what was added since, checks
 * that every recorded object is still in place, writes the fields back and then restarts the
 * controllers. The records are raw pointers, so a recorded object that was destroyed or moved
 * makes Restore fail. Both Take and Restore are refused while the engine is deferring.
 */
#include "platform/engine/scene_snapshot.h"

#include <algorithm>

#include "platform/engine/engine.h"

namespace kestrova::engine {

SceneSnapshot::SceneSnapshot() {
  Keep<Picture>();
  Keep<Text>();
  Keep<Button>();
  Keep<Toggle>();
  Keep<InputField>();
  Keep<SoundSource>();
  Keep<Animator>();
}

void SceneSnapshot::Keep(const std::type_info& kind, Saver saver) {
  // Keeping a kind again replaces its saver. Every kind in the trees has to be here before Take,
  // or Take fails.
  kinds_[std::type_index(kind)] = std::move(saver);
}

bool SceneSnapshot::Save(GameObject& object, std::string* why) {
  SavedObject saved;
  saved.object = &object;
  saved.id = object.id();
  saved.parent = object.parent();
  saved.active = object.active_;
  saved.blocksStart = object.blocksStart_;
  saved.position = object.position;
  saved.scale = object.scale;
  saved.rotation = object.rotation;
  saved.size = object.size;
  saved.componentCount = object.components_.size();
  for (const auto& child : object.children_) saved.children.push_back(child.get());
  for (const auto& owned : object.components_) {
    Component& component = *owned;
    // typeid on the reference gives the component's actual class, so a derived component needs its
    // own entry; its base's does not serve.
    const auto kind = kinds_.find(std::type_index(typeid(component)));
    if (kind == kinds_.end()) {
      if (why)
        *why = "object '" + object.name() + "' has a component of a kind not kept (" +
               typeid(component).name() + ")";
      return false;
    }
    restorers_.push_back(kind->second(component));
    if (component.AsController()) ++controllers_;
  }
  objects_.push_back(std::move(saved));
  for (const auto& child : object.children_)
    if (!Save(*child, why)) return false;
  return true;
}

bool SceneSnapshot::Take(Engine& engine, std::string* why) {
  // Cleared before anything can fail, so a refused Take also drops the earlier snapshot and a
  // later Restore reports that none was taken.
  engine_ = nullptr;
  objects_.clear();
  restorers_.clear();
  controllers_ = 0;
  if (engine.Deferring()) {
    if (why) *why = "a snapshot is taken between frames";
    return false;
  }
  if (!Save(engine.sceneRoot(), why) || !Save(engine.keptRoot(), why)) {
    // Save stops at the first unknown kind and leaves half-filled lists behind.
    objects_.clear();
    restorers_.clear();
    return false;
  }
  engine_ = &engine;
  gone_ = engine.objectsGone_;
  return true;
}

bool SceneSnapshot::StillThere(std::string* why) {
  // If no object has gone since the last check, the saved pointers are still valid and the lookups
  // by id can be skipped. Otherwise each is looked up before it is dereferenced.
  const bool noneGone = engine_->objectsGone_ == gone_;
  for (const auto& saved : objects_) {
    if (!noneGone) {
      const auto it = engine_->objects_.find(saved.id);
      if (it == engine_->objects_.end() || it->second != saved.object) {
        if (why) *why = "an object of the snapshot was destroyed";
        return false;
      }
    }
    // Each object's own flag: its parents are among those looked at.
    if (saved.object->parent() != saved.parent || saved.object->destroyPending_ ||
        saved.object->components_.size() < saved.componentCount) {
      if (why) *why = "an object of the snapshot was moved or lost a component";
      return false;
    }
  }
  // Renewed after a full pass, so the next check can take the short way again.
  gone_ = engine_->objectsGone_;
  return true;
}

bool SceneSnapshot::DiscardAdditions(std::string* why) {
  if (!engine_) {
    if (why) *why = "no snapshot taken";
    return false;
  }
  if (engine_->Deferring()) {
    if (why) *why = "a scene is put back between frames";
    return false;
  }
  if (!StillThere(why)) return false;
  for (const auto& saved : objects_) {
    GameObject& object = *saved.object;
    // Comparing sizes is enough: StillThere has shown that the saved children still have this
    // parent, so any difference is additions.
    if (object.children_.size() != saved.children.size()) {
      std::vector<GameObject*> added;
      for (const auto& child : object.children_)
        if (std::find(saved.children.begin(), saved.children.end(), child.get()) ==
            saved.children.end())
          added.push_back(child.get());
      // Gathered first, so the walk above never runs over a list that destroying may change.
      for (GameObject* child : added) engine_->RequestDestroy(child);
    }
    // Attach appends, so the recorded components are the first ones and the extras come off the
    // back.
    while (object.components_.size() > saved.componentCount)
      engine_->RemoveComponent(object, object.components_.size() - 1);
  }
  // The destroy hooks of what was added may have reached further.
  return StillThere(why);
}

bool SceneSnapshot::Restore(std::string* why) {
  if (!DiscardAdditions(why)) return false;
  for (const auto& saved : objects_) {
    GameObject& object = *saved.object;
    auto& children = object.children_;
    bool sameOrder = children.size() == saved.children.size();
    for (std::size_t i = 0; sameOrder && i < children.size(); ++i)
      sameOrder = children[i].get() == saved.children[i];
    if (!sameOrder) {
      // The same children (the additions are gone and none was moved away), back in order.
      std::vector<std::unique_ptr<GameObject>> ordered;
      ordered.reserve(saved.children.size());
      for (GameObject* child : saved.children) {
        auto it = std::find_if(children.begin(), children.end(),
                               [child](const auto& owned) { return owned.get() == child; });
        // The search always succeeds after the checks above. Slots already moved from hold null
        // and match nothing.
        ordered.push_back(std::move(*it));
      }
      children = std::move(ordered);
    }
    // Written directly, not through SetActive, so no hierarchy change is noted for each object.
    object.active_ = saved.active;
    object.blocksStart_ = saved.blocksStart;
    object.position = saved.position;
    object.scale = saved.scale;
    object.rotation = saved.rotation;
    object.size = saved.size;
    // Kept answers may point to components that were just removed.
    object.lookups_.clear();
  }
  for (const auto& restore : restorers_) restore();
  // By now the objects and components have been put back, so a failure here does not mean the
  // scene was left untouched.
  if (engine_->ControllerCount() != controllers_) {
    if (why) *why = "controllers outside the snapshot's objects";
    return false;
  }
  // Last, so that the controllers restart over restored fields.
  engine_->RestartControllers();
  return true;
}

}  // namespace kestrova::engine
