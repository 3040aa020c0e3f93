/*
 * Turns a list of rule tags, replayed as a leftmost derivation of a text, into a tree of the
 * caller's tree type. tree_plan reads the rules, nonterminal names, start symbol and recipes once
 * into a Plan held in a capsule, along with the offsets of the tree type's four object slots.
 * build_tree then runs a Builder over one tag list and one text. The Builder keeps a stack of open
 * rules, checks each tag against the expected nonterminal and each terminal against the next
 * character, and, on closing a rule, applies its recipe chain to make nodes written straight into
 * those slots. A disagreement between tags and text comes back as a message string rather than an
 * exception.
 */
#include "tree_building.hpp"

#include <structmember.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boundary/binding.hpp"
#include "boundary/fault_reporting.hpp"
#include "boundary/py_ref.hpp"

namespace engine::toolkit_module {
namespace {

using boundary::PyRef;

// The capsule name build_tree checks through PyCapsule_GetPointer, so a capsule with another name
// is refused with the exception that call sets.
constexpr const char* kPlanName = "grammar_engine.tree_plan";
// The order here is the order of bound[] that tree_plan_function passes on to tree_plan.
constexpr std::array<const char*, 4> kTreePlanParameters{"rules", "names", "start", "tree_type"};
constexpr std::array<const char*, 3> kBuildTreeParameters{"plan", "tags", "text"};

// How one node of the author's tree is made from the children of one engine rule
// (see engine_form.py): take the next child (a character, or the items a rule
// built, spliced in), join the next n characters into one leaf, or put in fixed
// items (the derivations of left-out empty symbols).
struct Item {
    // kTake copies every item of one input child; kJoin reads one character from each of the next
    // count inputs into a single str leaf; kPrebuilt emits the fixed items, with trees moved to
    // the current position by Builder::placed.
    enum Kind : std::uint8_t { kTake, kJoin, kPrebuilt };
    Kind kind = kTake;
    // Used only by kJoin; read_recipe keeps it at least 1.
    Py_ssize_t count = 0;
    std::vector<PyObject*> prebuilt;  // borrowed from Plan::owned
};

// Built by read_recipe from a (label, items) pair; Builder::fill consumes inputs in the order of
// items and must use all of them.
struct Recipe {
    PyObject* label = nullptr;  // null: a part of a cut production, spliced into its parent
    std::vector<Item> items;
};

// A right-hand symbol: a nonterminal's id (>= 0), a terminal that never matches
// (-1), or a one-character terminal (-2 - code point).
struct Symbol {
    // For example, the character 'a' (code point 97) is stored as -2 - 97 = -99, and
    // Builder::character recovers 97 as -2 - (-99); -1 lies above every such value, so it fails
    // the code > -2 test.
    long code = -1;
    PyObject* text = nullptr;  // borrowed from Plan::owned, for messages
};

// read_rule rejects an lhs outside the names and a chain with no recipe, because Builder::close
// always applies chain[0].
struct Rule {
    long lhs = 0;
    std::vector<Symbol> rhs;
    std::vector<Recipe> chain;  // the rule's own recipe, then those of the unit productions above it
};

// Everything build_tree needs, read once from Python; every object pointer in it is borrowed from
// owned, which holds the Plan's own references and is released with the capsule.
struct Plan {
    std::vector<Rule> rules;
    std::vector<PyObject*> names;  // borrowed from owned
    long start = 0;
    PyTypeObject* tree_type = nullptr;
    // The indexes follow kSlots in tree_plan; make_node writes all four, and read_slot reads 0 and
    // 1.
    std::array<Py_ssize_t, 4> offsets{};  // label, children, _start, _end
    std::vector<PyObject*> owned;

    Plan() = default;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    // Drops the references that keep took; this runs when the capsule is freed, or when tree_plan
    // gives up before making one.
    ~Plan() {
        for (PyObject* object : owned) Py_DECREF(object);
    }

    // Takes a new reference for owned and hands back the same pointer, borrowed for as long as the
    // Plan lives.
    PyObject* keep(PyObject* object) {
        owned.push_back(Py_NewRef(object));
        return object;
    }
};

// The capsule owns the Plan from the moment tree_plan releases it to the capsule.
void destroy_plan(PyObject* capsule) {
    delete static_cast<Plan*>(PyCapsule_GetPointer(capsule, kPlanName));
}

// Overflow and a non-int both leave an exception set, and PyErr_Format replaces it with one
// TypeError naming what; a real -1 passes because no error is pending.
bool as_long(PyObject* object, const char* what, long& out) {
    out = PyLong_AsLong(object);
    if (out == -1 && PyErr_Occurred()) {
        PyErr_Format(PyExc_TypeError, "%s must be an int", what);
        return false;
    }
    return true;
}

// The offset of a slot of `type` named `name` holding an object.
bool slot_offset(PyTypeObject* type, const char* name, Py_ssize_t& offset) {
    // Looked up as an attribute: a slot's descriptor is its own value on the type.
    PyRef descriptor = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name));
    // A missing attribute and one that is not a member descriptor, such as a property, both end
    // here; the lookup error is cleared so only the TypeError remains.
    if (!descriptor || !Py_IS_TYPE(descriptor.get(), &PyMemberDescr_Type)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "the tree type has no slot %s", name);
        return false;
    }
    const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descriptor.get())->d_member;
    // Only object slots are accepted, because make_node stores owned PyObject pointers straight at
    // the offset.
    if (member->type != Py_T_OBJECT_EX) {
        PyErr_Format(PyExc_TypeError, "the tree type's slot %s does not hold an object", name);
        return false;
    }
    offset = member->offset;
    return true;
}

// Items map as follows: None becomes kTake, a positive int n a join of n characters, and a tuple
// of str or tree objects kPrebuilt. Each label and fixed item is kept by the plan so the Recipe
// may borrow it.
bool read_recipe(Plan& plan, PyObject* object, Recipe& recipe) {
    // PySequence_Fast takes any iterable, so a list serves as well as a tuple; on failure it
    // raises a TypeError with the message given.
    PyRef fast = PyRef::steal(PySequence_Fast(object, "a recipe must be a pair (label, items)"));
    if (!fast) return false;
    if (PySequence_Fast_GET_SIZE(fast.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, "a recipe must be a pair (label, items)");
        return false;
    }
    PyObject* label = PySequence_Fast_GET_ITEM(fast.get(), 0);
    if (label != Py_None) {
        if (!PyUnicode_Check(label)) {
            PyErr_SetString(PyExc_TypeError, "a recipe's label must be a str or None");
            return false;
        }
        recipe.label = plan.keep(label);
    }
    PyRef items = PyRef::steal(PySequence_Fast(PySequence_Fast_GET_ITEM(fast.get(), 1), "recipe items"));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        Item out;
        if (item == Py_None) {
            out.kind = Item::kTake;
        } else if (PyLong_Check(item)) {
            out.kind = Item::kJoin;
            long count = 0;
            // PyLong_Check also holds for bool, so True reads as a join of one character and False
            // is refused below as zero.
            if (!as_long(item, "a join count", count)) return false;
            if (count < 1) {
                PyErr_SetString(PyExc_ValueError, "a join count must be positive");
                return false;
            }
            out.count = count;
        } else if (PyTuple_Check(item)) {
            out.kind = Item::kPrebuilt;
            for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(item); ++j) {
                PyObject* fixed = PyTuple_GET_ITEM(item, j);
                // Py_IS_TYPE wants the exact tree type, so a subclass instance is refused;
                // tree_plan sets tree_type before reading any rule, which this check needs.
                if (!PyUnicode_Check(fixed) && !Py_IS_TYPE(fixed, plan.tree_type)) {
                    PyErr_SetString(PyExc_TypeError, "fixed items must be trees or str");
                    return false;
                }
                out.prebuilt.push_back(plan.keep(fixed));
            }
        } else {
            PyErr_SetString(PyExc_TypeError, "a recipe item must be None, an int or a tuple");
            return false;
        }
        recipe.items.push_back(std::move(out));
    }
    return true;
}

// Codes and symbols run in parallel, and the symbols give each right-hand symbol's text for
// messages. A code at or above the number of names is refused, while negative codes are terminals
// and pass, so the names must be read before any rule.
bool read_rule(Plan& plan, PyObject* object, Rule& rule) {
    PyRef fast = PyRef::steal(PySequence_Fast(object, "a rule must be (lhs, codes, symbols, chain)"));
    if (!fast) return false;
    if (PySequence_Fast_GET_SIZE(fast.get()) != 4) {
        PyErr_SetString(PyExc_TypeError, "a rule must be (lhs, codes, symbols, chain)");
        return false;
    }
    // Reading the items directly is valid because the size was just checked to be 4.
    PyObject* const* parts = PySequence_Fast_ITEMS(fast.get());
    if (!as_long(parts[0], "a rule's lhs", rule.lhs)) return false;
    PyRef codes = PyRef::steal(PySequence_Fast(parts[1], "symbol codes"));
    PyRef texts = PyRef::steal(PySequence_Fast(parts[2], "symbols"));
    if (!codes || !texts) return false;
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(codes.get());
    if (PySequence_Fast_GET_SIZE(texts.get()) != size) {
        PyErr_SetString(PyExc_ValueError, "a rule's codes and symbols differ in length");
        return false;
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        Symbol symbol;
        if (!as_long(PySequence_Fast_GET_ITEM(codes.get(), i), "a symbol code", symbol.code)) return false;
        if (symbol.code >= static_cast<long>(plan.names.size())) {
            PyErr_SetString(PyExc_ValueError, "a symbol code names no nonterminal");
            return false;
        }
        symbol.text = plan.keep(PySequence_Fast_GET_ITEM(texts.get(), i));
        rule.rhs.push_back(symbol);
    }
    PyRef chain = PyRef::steal(PySequence_Fast(parts[3], "a rule's recipes"));
    if (!chain) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(chain.get()); ++i) {
        Recipe recipe;
        if (!read_recipe(plan, PySequence_Fast_GET_ITEM(chain.get(), i), recipe)) return false;
        rule.chain.push_back(std::move(recipe));
    }
    // lhs is checked only after the chain is read; Builder::open indexes names by rule.lhs, so it
    // must be in range.
    if (rule.chain.empty() || rule.lhs < 0 || rule.lhs >= static_cast<long>(plan.names.size())) {
        PyErr_SetString(PyExc_ValueError, "a rule needs a known lhs and at least one recipe");
        return false;
    }
    return true;
}

// The order matters: first tree_type and its slot offsets, then names (read_rule checks codes
// against their count), then start, then rules. Any failure returns null with an exception set,
// and the unique_ptr frees the partial Plan and its references.
PyObject* tree_plan(PyObject* rules, PyObject* names, PyObject* start, PyObject* tree_type) {
    if (!PyType_Check(tree_type)) {
        PyErr_SetString(PyExc_TypeError, "tree_type must be a type");
        return nullptr;
    }
    auto plan = std::make_unique<Plan>();
    plan->tree_type = reinterpret_cast<PyTypeObject*>(plan->keep(tree_type));
    constexpr std::array<const char*, 4> kSlots{"label", "children", "_start", "_end"};
    for (std::size_t i = 0; i < kSlots.size(); ++i) {
        // The order of kSlots fixes offsets: 0 for label, 1 for children, 2 for _start, 3 for
        // _end.
        if (!slot_offset(plan->tree_type, kSlots[i], plan->offsets[i])) return nullptr;
    }
    PyRef name_list = PyRef::steal(PySequence_Fast(names, "names must be a sequence of str"));
    if (!name_list) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(name_list.get()); ++i) {
        // Names are kept without a type check; they appear only through %R in mismatch messages.
        plan->names.push_back(plan->keep(PySequence_Fast_GET_ITEM(name_list.get(), i)));
    }
    if (!as_long(start, "start", plan->start)) return nullptr;
    if (plan->start < 0 || plan->start >= static_cast<long>(plan->names.size())) {
        PyErr_SetString(PyExc_ValueError, "start names no nonterminal");
        return nullptr;
    }
    PyRef rule_list = PyRef::steal(PySequence_Fast(rules, "rules must be a sequence"));
    if (!rule_list) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(rule_list.get()); ++i) {
        Rule rule;
        if (!read_rule(*plan, PySequence_Fast_GET_ITEM(rule_list.get(), i), rule)) return nullptr;
        plan->rules.push_back(std::move(rule));
    }
    // The capsule takes the Plan only if it was made; otherwise the unique_ptr still owns the Plan
    // and deletes it.
    PyObject* capsule = PyCapsule_New(plan.get(), kPlanName, destroy_plan);
    if (capsule != nullptr) plan.release();
    return capsule;
}

// The tags do not describe a derivation of the text: the message for TreeMismatch.
struct Mismatch {
    PyRef message;
};

// One child of an open rule: a character or the items a closed rule built, held
// at [first, first + count) of the builder's pending items; it covers [begin, end).
struct ChildRef {
    // Children of one open rule lie together in children_ from its Frame's child_base, and their
    // items lie together at the end of pending_, so close drops them all by truncation.
    std::size_t first;
    std::size_t count;
    Py_ssize_t begin;
    Py_ssize_t end;
    bool is_char;
};

// position is the index of the next right-hand symbol, child_base is the size children_ had when
// the rule opened, and begin is the text position where the rule's span starts.
struct Frame {
    const Rule* rule;
    std::size_t position;
    std::size_t child_base;
    Py_ssize_t begin;
};

// Replays the tags as a depth-first, left-to-right derivation without recursion. frames_ is the
// stack of open rules, children_ holds the finished children of all of them, and pending_ holds
// the Python items those children own. Tags are read in the order that open, auxiliary and
// character ask for them.
class Builder {
public:
    // text must be a str that the caller keeps alive; its kind, data and length are read once, for
    // PyUnicode_READ.
    Builder(const Plan& plan, const long* tags, std::size_t tag_count, PyObject* text)
        : plan_(plan), tags_(tags), tag_count_(tag_count), text_(text),
          kind_(PyUnicode_KIND(text)), data_(PyUnicode_DATA(text)), length_(PyUnicode_GET_LENGTH(text)) {}

    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    // Frees whatever a failed run left; after a success, run has nulled pending_[0], hence the X
    // variants.
    ~Builder() {
        for (PyObject* object : pending_) Py_XDECREF(object);
        for (PyObject* object : positions_) Py_XDECREF(object);
    }

    // The tree; null with an exception set, or null with `mismatch` set.
    PyObject* run(Mismatch& mismatch) {
        mismatch_ = &mismatch;
        // The start symbol is opened like any other, so the first tag must be a production of
        // start.
        if (!open(plan_.start)) return nullptr;
        while (!frames_.empty()) {
            const std::size_t index = frames_.size() - 1;
            const Rule& rule = *frames_[index].rule;
            const std::size_t position = frames_[index].position;
            // Once every symbol is handled, close turns the rule's children into one child of the
            // parent frame, and the loop resumes the parent without reading a tag.
            if (position == rule.rhs.size()) {
                if (!close()) return nullptr;
                continue;
            }
            frames_[index].position = position + 1;
            const Symbol& symbol = rule.rhs[position];
            // A one-symbol rule must have a character as its symbol, and no auxiliary tag comes
            // before it.
            if (rule.rhs.size() == 1) {
                if (!character(symbol)) return nullptr;
            } else if (symbol.code < 0) {
                if (!auxiliary() || !character(symbol)) return nullptr;
            } else if (!open(symbol.code)) {
                return nullptr;
            }
        }
        // The end checks run in order: every tag used, every character covered, then exactly one
        // tree made by the start rule; a start recipe with a null label or a string item fails the
        // last check.
        if (next_tag_ != tag_count_) return fail("tags are left over after the derivation is complete");
        if (next_char_ != length_) return fail("the derivation does not cover the whole text");
        if (children_.size() != 1 || children_[0].count != 1 || pending_.size() != 1 ||
            !Py_IS_TYPE(pending_[0], plan_.tree_type)) {
            return fail("the tags do not describe one tree");
        }
        // exchange leaves null in pending_ so the destructor does not drop the returned reference.
        return std::exchange(pending_[0], nullptr);
    }

private:
    // If the message string cannot be made, its exception stays set, and build_tree then returns
    // null with that exception.
    PyObject* fail(const char* message) {
        mismatch_->message = PyRef::steal(PyUnicode_FromString(message));
        return nullptr;
    }

    // Steals message, which is null when formatting failed; it returns false so callers can return
    // its result directly.
    bool fail_with(PyObject* message) {
        mismatch_->message = PyRef::steal(message);
        return false;
    }

    // Running out of tags is a mismatch, not an exception.
    bool next(long& tag) {
        if (next_tag_ >= tag_count_) {
            fail("the tags end before the derivation is complete");
            return false;
        }
        tag = tags_[next_tag_++];
        return true;
    }

    // -1 is the tag for rules added by the conversion; any other value is a mismatch.
    bool auxiliary() {
        long tag = 0;
        if (!next(tag)) return false;
        if (tag != -1) {
            return fail_with(PyUnicode_FromFormat("expected a rule added by the conversion (-1), found tag %ld", tag));
        }
        return true;
    }

    // A tag outside the rule table, or a production for another nonterminal, is a mismatch. A rule
    // of n >= 2 symbols is then followed by n - 2 auxiliary tags, read before any of its children:
    // one for three symbols, none for two.
    bool open(long expected) {
        long tag = 0;
        if (!next(tag)) return false;
        if (tag < 0 || tag >= static_cast<long>(plan_.rules.size())) {
            return fail_with(PyUnicode_FromFormat("expected a production for %R, found tag %ld",
                                                  plan_.names[static_cast<std::size_t>(expected)], tag));
        }
        const Rule& rule = plan_.rules[static_cast<std::size_t>(tag)];
        if (rule.lhs != expected) {
            return fail_with(PyUnicode_FromFormat("tag %ld names a production for %R, not %R", tag,
                                                  plan_.names[static_cast<std::size_t>(rule.lhs)],
                                                  plan_.names[static_cast<std::size_t>(expected)]));
        }
        if (rule.rhs.size() >= 2) {
            for (std::size_t i = 0; i + 2 < rule.rhs.size(); ++i) {
                if (!auxiliary()) return false;
            }
        }
        // The frame records children_'s size and the current character, which close uses as the
        // rule's first child index and its span start.
        frames_.push_back(Frame{&rule, 0, children_.size(), next_char_});
        return true;
    }

    // The symbol must encode a code point (code <= -2), text must remain, and the next character
    // must equal that code point. The leaf is a fresh one-character str, pushed as its own child
    // spanning [next_char_, next_char_ + 1).
    bool character(const Symbol& symbol) {
        if (symbol.code > -2 || next_char_ >= length_ ||
            PyUnicode_READ(kind_, data_, next_char_) != static_cast<Py_UCS4>(-2 - symbol.code)) {
            return fail_with(PyUnicode_FromFormat("the terminal %R does not match the text at position %zd",
                                                  symbol.text, next_char_));
        }
        PyObject* leaf = PyUnicode_FromOrdinal(static_cast<int>(-2 - symbol.code));
        // A failure here is an exception, not a mismatch.
        if (leaf == nullptr) return false;
        pending_.push_back(leaf);
        children_.push_back(ChildRef{pending_.size() - 1, 1, next_char_, next_char_ + 1, true});
        ++next_char_;
        return true;
    }

    // Steals children, allocates with tp_alloc without calling __init__, and stores owned
    // references at the four slot offsets. If the tuple or either position is missing, what was
    // made is released and null returned with the exception set.
    PyObject* make_node(PyObject* label, PyObject* children, Py_ssize_t begin, Py_ssize_t end) {
        PyRef owned_children = PyRef::steal(children);
        PyRef start = PyRef::steal(position(begin));
        PyRef stop = PyRef::steal(position(end));
        if (!owned_children || !start || !stop) return nullptr;
        PyTypeObject* type = plan_.tree_type;
        PyObject* node = type->tp_alloc(type, 0);
        if (node == nullptr) return nullptr;
        auto slot = [node](Py_ssize_t offset) { return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(node) + offset); };
        *slot(plan_.offsets[0]) = Py_NewRef(label);
        *slot(plan_.offsets[1]) = owned_children.release();
        *slot(plan_.offsets[2]) = start.release();
        *slot(plan_.offsets[3]) = stop.release();
        // A node holds only its label, its span and a tuple of nodes and strings, none
        // of which can lead back to it: it can never be part of a cycle, so the cycle
        // collector need not walk it (nor, in turn, its children's tuple).
        PyObject_GC_UnTrack(node);
        return node;
    }

    // The int for a text position, made once per position and shared by every span
    // that starts or ends there.
    PyObject* position(Py_ssize_t at) {
        // The cache is sized once to length_ + 1 so that every position from 0 to length_, the end
        // included, has a slot. A failed PyLong_FromSsize_t leaves the slot null and returns null.
        const auto index = static_cast<std::size_t>(at);
        if (positions_.size() <= index) positions_.resize(static_cast<std::size_t>(length_) + 1, nullptr);
        PyObject*& slot = positions_[index];
        if (slot == nullptr) slot = PyLong_FromSsize_t(at);
        return Py_XNewRef(slot);
    }

    // which indexes offsets: 0 gives the label, 1 the children tuple; the reference is borrowed.
    PyObject* read_slot(PyObject* node, std::size_t which) const {
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(node) + plan_.offsets[which]);
    }

    // A fixed tree (an empty derivation) placed at `at`: copied with its spans there,
    // or the tree itself where it already stands there (at 0).
    PyObject* placed(PyObject* fixed, Py_ssize_t at) {
        // Strings are shared as they are, and at position 0 the fixed tree itself is returned.
        if (!Py_IS_TYPE(fixed, plan_.tree_type) || at == 0) return Py_NewRef(fixed);
        // Post-order with an explicit stack: (source node, next child, copies made).
        struct Step {
            PyObject* source;
            Py_ssize_t next;
            std::vector<PyRef> copies;
        };
        std::vector<Step> stack;
        stack.push_back(Step{fixed, 0, {}});
        PyObject* done = nullptr;
        while (!stack.empty()) {
            Step& step = stack.back();
            PyObject* children = read_slot(step.source, 1);
            if (step.next < PyTuple_GET_SIZE(children)) {
                PyObject* child = PyTuple_GET_ITEM(children, step.next++);
                if (Py_IS_TYPE(child, plan_.tree_type)) {
                    stack.push_back(Step{child, 0, {}});
                } else {
                    step.copies.push_back(PyRef::borrow(child));
                }
                continue;
            }
            // On failure, the PyRef copies still on the stack drop their references as the vector
            // is destroyed.
            PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(step.copies.size()));
            if (tuple == nullptr) return nullptr;
            for (std::size_t i = 0; i < step.copies.size(); ++i) {
                PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), step.copies[i].release());
            }
            PyObject* copy = make_node(read_slot(step.source, 0), tuple, at, at);
            if (copy == nullptr) return nullptr;
            stack.pop_back();
            if (stack.empty()) {
                done = copy;
            } else {
                stack.back().copies.push_back(PyRef::steal(copy));
            }
        }
        return done;
    }

    // Fills `recipe` from `inputs`, appending what it makes to `out`.
    bool fill(const Recipe& recipe, const ChildRef* inputs, std::size_t input_count, Py_ssize_t begin,
              Py_ssize_t end, std::vector<PyObject*>& out) {
        // out_base marks where this recipe's output starts, so a labelled recipe wraps only its
        // own items. cursor is the end of the last input used, starting at begin, and is where
        // fixed trees are placed.
        const std::size_t out_base = out.size();
        std::size_t taken = 0;
        Py_ssize_t cursor = begin;
        for (const Item& item : recipe.items) {
            if (item.kind == Item::kTake) {
                if (taken >= input_count) return fail_with(PyUnicode_FromString("a rule's children do not fit the production it stands for"));
                const ChildRef& child = inputs[taken++];
                // Each item gets its own new reference; close drops the child's pending_
                // references later.
                for (std::size_t i = 0; i < child.count; ++i) out.push_back(Py_NewRef(pending_[child.first + i]));
                cursor = child.end;
            } else if (item.kind == Item::kJoin) {
                const auto count = static_cast<std::size_t>(item.count);
                if (taken + count > input_count) return fail_with(PyUnicode_FromString("a rule's children do not fit the production it stands for"));
                // One code point per input, read from the first character of the input's first
                // item: a join of 3 over 'a', 'b', 'c' makes the leaf 'abc' and moves cursor to
                // the third input's end.
                std::u32string joined;
                for (std::size_t i = 0; i < count; ++i) {
                    const ChildRef& child = inputs[taken + i];
                    joined.push_back(PyUnicode_READ_CHAR(pending_[child.first], 0));
                }
                taken += count;
                cursor = inputs[taken - 1].end;
                PyObject* leaf = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, joined.data(),
                                                           static_cast<Py_ssize_t>(joined.size()));
                if (leaf == nullptr) return false;
                out.push_back(leaf);
            } else {
                for (PyObject* fixed : item.prebuilt) {
                    PyObject* copy = placed(fixed, cursor);
                    if (copy == nullptr) return false;
                    out.push_back(copy);
                }
            }
        }
        // Every input must be used; a recipe that leaves inputs over is as much a mismatch as one
        // that runs short.
        if (taken != input_count) return fail_with(PyUnicode_FromString("a rule's children do not fit the production it stands for"));
        // An unlabelled recipe leaves its items in out, to be spliced into whatever contains them.
        if (recipe.label == nullptr) return true;
        const std::size_t count = out.size() - out_base;
        PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(count));
        if (tuple == nullptr) return false;
        for (std::size_t i = 0; i < count; ++i) {
            // PyTuple_SET_ITEM steals these references, so out is truncated without decrementing
            // them.
            PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), out[out_base + i]);
        }
        out.resize(out_base);
        PyObject* node = make_node(recipe.label, tuple, begin, end);
        if (node == nullptr) return false;
        out.push_back(node);
        return true;
    }

    // Closes the innermost open rule: its children become the items its recipes
    // make, which become one child of the rule around it.
    bool close() {
        // Copied before pop_back, which would leave a reference to it dangling.
        const Frame frame = frames_.back();
        frames_.pop_back();
        const Py_ssize_t end = next_char_;
        scratch_.clear();
        const ChildRef* inputs = children_.data() + frame.child_base;
        const std::size_t input_count = children_.size() - frame.child_base;
        // chain[0] is the rule's own recipe, filled from its children; each later recipe belongs
        // to a unit production above it and takes everything made so far as its single input.
        bool ok = fill(frame.rule->chain[0], inputs, input_count, frame.begin, end, scratch_);
        for (std::size_t i = 1; ok && i < frame.rule->chain.size(); ++i) {
            // A replaced unit production above: its one child is what was made so far.
            std::vector<PyObject*> inner;
            inner.swap(scratch_);
            const std::size_t first = pending_.size();
            // What was made sits in pending_ only for the length of the fill, so a ChildRef can
            // point at it; fill takes its own references, so the moved ones are dropped right
            // after.
            pending_.insert(pending_.end(), inner.begin(), inner.end());
            const ChildRef wrapped{first, inner.size(), frame.begin, end, false};
            ok = fill(frame.rule->chain[i], &wrapped, 1, frame.begin, end, scratch_);
            for (std::size_t j = first; j < pending_.size(); ++j) Py_DECREF(pending_[j]);
            pending_.resize(first);
        }
        // The children's items are used up (what was kept holds its own references).
        const std::size_t pending_base = input_count ? inputs[0].first : pending_.size();
        // The children's items lie from the first child's first index to the end of pending_; with
        // no children, nothing is dropped.
        for (std::size_t j = pending_base; j < pending_.size(); ++j) Py_XDECREF(pending_[j]);
        pending_.resize(pending_base);
        children_.resize(frame.child_base);
        // On failure the partly made items in scratch_ are dropped; the children and their items
        // are gone either way.
        if (!ok) {
            for (PyObject* object : scratch_) Py_DECREF(object);
            scratch_.clear();
            return false;
        }
        // The result, which may be any number of items, becomes one child of the enclosing frame
        // spanning [frame.begin, end).
        const std::size_t first = pending_.size();
        pending_.insert(pending_.end(), scratch_.begin(), scratch_.end());
        children_.push_back(ChildRef{first, scratch_.size(), frame.begin, end, false});
        scratch_.clear();
        return true;
    }

    const Plan& plan_;
    const long* tags_;
    std::size_t tag_count_;
    PyObject* text_;
    int kind_;
    const void* data_;
    Py_ssize_t length_;
    // The next tag to read and the next character to match; both only move forward.
    std::size_t next_tag_ = 0;
    Py_ssize_t next_char_ = 0;
    std::vector<Frame> frames_;
    std::vector<ChildRef> children_;
    std::vector<PyObject*> pending_;  // owned references
    std::vector<PyObject*> scratch_;  // owned references, while a rule closes
    std::vector<PyObject*> positions_;  // owned references, by position
    Mismatch* mismatch_ = nullptr;
};

// The tags are turned into C longs before the build, so a bad tag raises before any node is made.
// The result is the tree, null with an exception set, or the mismatch message as a str.
PyObject* build_tree(PyObject* capsule, PyObject* tags, PyObject* text) {
    auto* plan = static_cast<Plan*>(PyCapsule_GetPointer(capsule, kPlanName));
    if (plan == nullptr) return nullptr;
    if (!PyUnicode_Check(text)) {
        PyErr_SetString(PyExc_TypeError, "text must be a str");
        return nullptr;
    }
    PyRef fast = PyRef::steal(PySequence_Fast(tags, "tags must be a sequence of int"));
    if (!fast) return nullptr;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast.get());
    std::vector<long> values(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!as_long(PySequence_Fast_GET_ITEM(fast.get(), i), "a tag", values[static_cast<std::size_t>(i)])) {
            return nullptr;
        }
    }
    Mismatch mismatch;
    PyObject* tree = nullptr;
    {
        // No collection while the tree grows: it makes no cycles, and a large tree
        // would otherwise be walked again at every collection of its newest part.
        const int collecting = PyGC_Disable();
        Builder builder(*plan, values.data(), values.size(), text);
        tree = builder.run(mismatch);
        // Collection is enabled again only if it was on before, so a caller that had it off keeps
        // it off.
        if (collecting) PyGC_Enable();
    }
    // An exception takes precedence over a mismatch message.
    if (tree != nullptr || PyErr_Occurred()) return tree;
    if (mismatch.message) return mismatch.message.release();
    return PyUnicode_FromString("the tags do not describe one tree");
}

}  // namespace

// Binds the four arguments to the names in kTreePlanParameters and builds the plan inside
// boundary::guard_call.
PyObject* tree_plan_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kTreePlanParameters.size()> bound{};
        if (!boundary::bind_arguments({"tree_plan", kTreePlanParameters}, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        return tree_plan(bound[0], bound[1], bound[2], bound[3]);
    });
}

// Binds plan, tags and text in that order and runs build_tree inside boundary::guard_call.
PyObject* build_tree_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kBuildTreeParameters.size()> bound{};
        if (!boundary::bind_arguments({"build_tree", kBuildTreeParameters}, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        return build_tree(bound[0], bound[1], bound[2]);
    });
}

}  // namespace engine::toolkit_module
