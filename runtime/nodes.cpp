// Node factories and classes, node instances and terminals, propagation, broker identity, plug-in
// loading, and the host's Flow and Node.
#include <dlfcn.h>

#include <map>
#include <mutex>

#include "runtime/internal.h"

using namespace tamrisk::broker;
using namespace tamrisk::broker::detail;

namespace {

// Set-up state: factories, classes and loaded libraries. Never touched on the message path.
struct Registry {
  // Guards the members below. It is not recursive, so it must not be held while plug-in code runs,
  // as that code calls back into functions that lock it.
  std::mutex mutex;
  // Held by pointer, so a factory's address handed to a plug-in stays good when the vector grows.
  std::vector<std::unique_ptr<CciFactory>> factories;
  std::map<std::u16string, std::unique_ptr<NodeClass>> classes;
  std::map<std::string, std::vector<std::string>> libraries;  // path -> classes it defined
  // Set while loadPlugin runs an entry point, and null otherwise. It points at a local of that
  // call, so each way out has to reset it.
  std::vector<std::string>* defining = nullptr;  // collects class names while a library loads
  Identity defaultIdentity;
  // The default names in UTF-16, in the order broker, execution group, flow, queue manager, which
  // cniGetBrokerInfo relies on. Members are initialised in declaration order, so this must stay
  // below defaultIdentity.
  std::u16string defaultUnits[4] = {
      toU16(defaultIdentity.broker), toU16(defaultIdentity.executionGroup),
      toU16(defaultIdentity.flow), toU16(defaultIdentity.queueManager)};
};

Registry& registry() {
  static Registry* r = new Registry();  // plug-ins may call in during static destruction
  return *r;
}

// Copies the text up to its terminator; callers rule out null first.
std::u16string units16(const CciChar* s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s), unitsLength(s));
}

// Borrows the string's storage. Callers keep the converted string in a named local so that it
// outlives the C call.
const CciChar* cci(const std::u16string& s) { return reinterpret_cast<const CciChar*>(s.c_str()); }

// The buffer's size is in bytes and dataLength in UTF-16 units. With 10 bytes there is room for 5
// units: a name of 8 is cut to 5 while dataLength says 8, and a name of exactly 5 is copied
// without a terminator.
void fillName(CniNameBuffer& b, const std::u16string& name) {
  // Set before the early return, so a caller without a buffer still learns the length it needs.
  b.dataLength = static_cast<int32_t>(name.size());
  if (b.buffer == nullptr || b.bufferSize < static_cast<int32_t>(sizeof(CciChar))) return;
  size_t room = static_cast<size_t>(b.bufferSize) / sizeof(CciChar);
  size_t n = std::min(name.size(), room);
  std::memcpy(b.buffer, name.data(), n * sizeof(CciChar));
  if (n < room) b.buffer[n] = 0;
}

CciTerminal* createTerminal(int* rc, CciNode* node, const CciChar* name, bool input) {
  if (node == nullptr || name == nullptr) {
    report(rc, CCI_INVALID_ARGUMENT);
    return nullptr;
  }
  // Inputs and outputs are separate lists, so an input and an output may share a name.
  auto& list = input ? node->inputs : node->outputs;
  std::u16string n = units16(name);
  for (auto& t : list) {
    if (t->name == n) {  // asking twice gives the same terminal
      report(rc, CCI_SUCCESS);
      return t.get();
    }
  }
  // Each terminal is allocated on its own: plug-ins and other terminals' attached lists keep its
  // address, which must not move as the list grows.
  list.push_back(std::make_unique<CciTerminal>(CciTerminal{node, std::move(n), input, {}}));
  report(rc, CCI_SUCCESS);
  return list.back().get();
}

// Gives failures that carry no broker data, such as a standard C++ exception, the form of a broker
// exception so that they travel the same way.
ExceptionData fatal(std::string text) {
  ExceptionData d;
  d.type = CCI_FATAL_EXCEPTION;
  d.function = "evaluate";
  d.catalogue = "TAMRISK_BROKER";
  d.text = std::move(text);
  return d;
}

// Runs one node with the message. Anything thrown inside becomes the thread's pending broker
// exception and the answer CCI_EXCEPTION, so nothing unwinds past the runtime's C boundary.
int runNode(CciNode* node, CciMessage* destinationList, CciMessage* exceptionList,
            CciMessage* message) noexcept {
  // Raised carries no data of its own: whoever threw it has already set the pending exception, so
  // its handler leaves that alone. The other handlers store what they caught. A node with nothing
  // to evaluate counts as a success.
  try {
    Node* owner = node->owner;
    if (owner != nullptr && owner->builtin()) {
      owner->builtinEvaluate()(Invocation{*owner, message, destinationList, exceptionList});
    } else if (node->nodeClass != nullptr && node->nodeClass->table->evaluate != nullptr) {
      node->nodeClass->table->evaluate(node->context, destinationList, exceptionList, message);
    }
    return CCI_SUCCESS;
  } catch (const Raised&) {
  } catch (const BrokerException& e) {
    setPending(e.data());
  } catch (const std::exception& e) {
    setPending(fatal(std::string("node raised a C++ exception: ") + e.what()));
  } catch (...) {
    setPending(fatal("node raised an unknown C++ exception"));
  }
  return CCI_EXCEPTION;
}

BrokerException takePending() {
  const ExceptionData* d = pending();
  // The data is copied before clearPending, because d points at the thread's stored exception.
  BrokerException e(d != nullptr ? *d : fatal("broker exception without data"));
  clearPending();
  return e;
}

// Gives the message's destination or exception list, creating it on first use. The new list is
// stored in the context, so later calls for that context share it. Null when there is no message
// or no context.
CciMessage* listMessage(CciMessage* message, bool destination) {
  CciMessageContext* c = message != nullptr ? message->context : nullptr;
  if (c == nullptr) return nullptr;
  // A reference to the context's pointer, so that the assignment below fills the context and not a
  // local.
  CciMessage*& slot = destination ? c->destinationList : c->exceptionList;
  if (slot == nullptr) slot = newMessage(c);
  return slot;
}

}  // namespace

extern "C" {

CciFactory* cniCreateNodeFactory(int* rc, const CciChar* factoryName) {
  TAMRISK_FAULT_POINT("cniCreateNodeFactory", rc, nullptr);
  if (factoryName == nullptr) {
    report(rc, CCI_INVALID_ARGUMENT);
    return nullptr;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.factories.push_back(std::make_unique<CciFactory>(CciFactory{units16(factoryName)}));
  report(rc, CCI_SUCCESS);
  return r.factories.back().get();
}

void cniDefineNodeClass(int* rc, CciFactory* factory, const CciChar* nodeClassName,
                        CniNodeFunctionTable* table) {
  TAMRISK_FAULT_POINT("cniDefineNodeClass", rc, );
  // The null tests come first because the rest read through the table. Only createNodeContext and
  // evaluate are required here; the other functions may be null, and their callers test for that
  // before calling.
  if (factory == nullptr || nodeClassName == nullptr || table == nullptr || table->reserved != 0 ||
      std::memcmp(table->eyeCatcher, CNI_FUNCTION_TABLE_EYECATCHER, 4) != 0 ||
      table->version != CNI_FUNCTION_TABLE_VERSION || table->createNodeContext == nullptr ||
      table->evaluate == nullptr || unitsLength(nodeClassName) == 0) {
    report(rc, CCI_INVALID_ARGUMENT);
    return;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::u16string name = units16(nodeClassName);
  // Defining a class again replaces its table: a library loaded anew brings its new code.
  r.classes[name] = std::make_unique<NodeClass>(NodeClass{name, factory, table});
  // Null when the host defines a class itself, whose name then belongs to no library.
  if (r.defining != nullptr) r.defining->push_back(toUtf8(name));
  report(rc, CCI_SUCCESS);
}

void cniGetBrokerInfo(int* rc, CciNode* node, CniBrokerInfo* info) {
  TAMRISK_FAULT_POINT("cniGetBrokerInfo", rc, );
  if (info == nullptr) {
    report(rc, CCI_INVALID_ARGUMENT);
    return;
  }
  // The indexes follow the order in which Flow and the registry store their names.
  auto fill = [info](const std::u16string* names) {
    fillName(info->brokerName, names[0]);
    fillName(info->executionGroupName, names[1]);
    fillName(info->messageFlowName, names[2]);
    fillName(info->queueManagerName, names[3]);
  };
  // A node in a flow answers with the flow's own names. Without a node or an owner the defaults
  // are used, and those are read under the lock because setDefaultIdentity can replace them
  // meanwhile.
  if (node != nullptr && node->owner != nullptr) {
    Flow& f = node->owner->flow();
    const std::u16string names[4] = {f.identityUnits(0), f.identityUnits(1), f.identityUnits(2),
                                     f.identityUnits(3)};
    fill(names);
  } else {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    fill(r.defaultUnits);
  }
  report(rc, CCI_SUCCESS);
}

CciTerminal* cniCreateInputTerminal(int* rc, CciNode* node, const CciChar* name) {
  TAMRISK_FAULT_POINT("cniCreateInputTerminal", rc, nullptr);
  return createTerminal(rc, node, name, true);
}

CciTerminal* cniCreateOutputTerminal(int* rc, CciNode* node, const CciChar* name) {
  TAMRISK_FAULT_POINT("cniCreateOutputTerminal", rc, nullptr);
  return createTerminal(rc, node, name, false);
}

int cniIsTerminalAttached(int* rc, CciTerminal* terminal) {
  TAMRISK_FAULT_POINT("cniIsTerminalAttached", rc, 0);
  if (terminal == nullptr) {
    report(rc, CCI_INVALID_ARGUMENT);
    return 0;
  }
  report(rc, CCI_SUCCESS);
  // Flow::connect adds to the output side alone, so an input terminal answers 0 even when
  // something leads to it.
  return terminal->attached.empty() ? 0 : 1;
}

void cniPropagate(int* rc, CciTerminal* terminal, CciMessage* destinationList,
                  CciMessage* exceptionList, CciMessage* message) {
  TAMRISK_FAULT_POINT("cniPropagate", rc, );
  // Messages leave through outputs, so an input terminal is refused. The two lists may be null and
  // are passed on as they are.
  if (terminal == nullptr || message == nullptr || terminal->input) {
    report(rc, CCI_INVALID_ARGUMENT);
    return;
  }
  // Targets run one after another in the order they were connected, and the first failure ends the
  // round. If the second of three raises, the first has already done its work and the third never
  // gets the message. With no target the answer is success.
  for (CciTerminal* target : terminal->attached) {
    if (runNode(target->node, destinationList, exceptionList, message) != CCI_SUCCESS) {
      report(rc, CCI_EXCEPTION);
      return;
    }
  }
  report(rc, CCI_SUCCESS);
}

}  // extern "C"

// ---- Host API
// ------------------------------------------------------------------------------------

namespace tamrisk::broker {

void setDefaultIdentity(const Identity& identity) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The identity and its UTF-16 copies change under one lock, so a reader never sees names from
  // two identities. Existing flows keep their own.
  r.defaultIdentity = identity;
  r.defaultUnits[0] = toU16(identity.broker);
  r.defaultUnits[1] = toU16(identity.executionGroup);
  r.defaultUnits[2] = toU16(identity.flow);
  r.defaultUnits[3] = toU16(identity.queueManager);
}

// Loads a library once per path string and returns the names of the classes it defined. A repeated
// call answers from the registry without running the entry point again.
std::vector<std::string> loadPlugin(const std::string& path) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    auto it = r.libraries.find(path);
    if (it != r.libraries.end()) return it->second;
  }
  // RTLD_NOW makes an unresolved symbol fail here and not later in the middle of a message.
  // RTLD_LOCAL keeps one plug-in's symbols out of the lookup for libraries loaded after it.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    throw Error(CCI_NOT_FOUND, "cannot load plug-in library '" + path +
                                   "': " + (why != nullptr ? why : "unknown reason"));
  }
  dlerror();
  void* symbol = dlsym(handle, CNI_ENTRY_POINT_NAME);
  if (symbol == nullptr) {
    // Nothing has been called or registered from the library yet, so it can be unloaded.
    dlclose(handle);
    throw Error(CCI_NOT_FOUND,
                "plug-in library '" + path + "' does not export " + CNI_ENTRY_POINT_NAME);
  }
  auto entry = reinterpret_cast<CniGetFactoryFn>(symbol);
  std::vector<std::string> defined;
  CciFactory* factory = nullptr;
  {
    // Collect the classes this library defines. The registry lock is not held while the entry
    // point runs: it calls back into cniCreateNodeFactory and cniDefineNodeClass.
    static std::mutex loading;
    // There is one defining slot, so entry points run one at a time; two at once would mix up
    // their class names. This lock is taken before the registry's, and that order must be kept.
    std::lock_guard loadLock(loading);
    {
      std::lock_guard lock(r.mutex);
      r.defining = &defined;
    }
    try {
      factory = entry();
    } catch (const Raised&) {
      // The entry point's callbacks have released the registry lock by now, so it can be taken
      // again to reset the slot before defined goes out of scope.
      std::lock_guard lock(r.mutex);
      r.defining = nullptr;
      throw takePending();
    } catch (...) {
      std::lock_guard lock(r.mutex);
      r.defining = nullptr;
      throw Error(CCI_FAILURE, "the entry point of '" + path + "' raised a C++ exception");
    }
    std::lock_guard lock(r.mutex);
    r.defining = nullptr;
  }
  // The library stays loaded: its function tables and code are in use from now on.
  if (factory == nullptr) {
    // Thrown before the path is recorded, so a later call for it runs the entry point again.
    throw Error(CCI_FAILURE,
                "the entry point of plug-in library '" + path + "' returned no factory");
  }
  std::lock_guard lock(r.mutex);
  r.libraries[path] = defined;
  return defined;
}

// Registers a table from the host's own code through the same C calls a plug-in uses, so it passes
// the same checks.
void defineNodeClass(const std::string& factoryName, const std::string& className,
                     CniNodeFunctionTable* table) {
  std::u16string f = toU16(factoryName), c = toU16(className);
  int rc = 0;
  CciFactory* factory = cniCreateNodeFactory(&rc, cci(f));
  // If no factory was made, rc still holds the first call's code and the test below reports it.
  if (factory != nullptr) cniDefineNodeClass(&rc, factory, cci(c), table);
  if (rc != CCI_SUCCESS) {
    throw Error(rc, "cannot define node class '" + className + "': malformed function table");
  }
}

std::vector<std::string> nodeClasses() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> out;
  // The map is ordered by UTF-16 unit, so the names come out sorted, with ASCII capitals before
  // small letters.
  for (auto& [name, c] : r.classes) out.push_back(toUtf8(name));
  return out;
}

// For use inside a built-in node's evaluate. False means nothing is attached, which is no error;
// an unknown terminal name is one.
bool Invocation::propagate(std::string_view terminal, CciMessage* out) const {
  CciTerminal* t = node.outputTerminal(terminal);
  if (t == nullptr) {
    throw Error(CCI_NOT_FOUND, "node '" + node.label() + "' has no output terminal '" +
                                   std::string(terminal) + "'");
  }
  if (t->attached.empty()) return false;
  int rc = 0;
  // A null out passes on the message the node was given. The invocation's lists go along either
  // way.
  cniPropagate(&rc, t, destinationList, exceptionList, out != nullptr ? out : message);
  // The failing node's exception is already pending, so a bare Raised unwinds to the enclosing
  // runNode, which leaves that data for the host.
  if (rc == CCI_EXCEPTION) throw Raised{};
  if (rc != CCI_SUCCESS) throw Error(rc, "propagation failed");
  return true;
}

Node::Node(Flow& flow, std::string label, std::string className)
    : flow_(flow),
      label_(std::move(label)),
      className_(std::move(className)),
      node_(std::make_unique<CciNode>()) {
  // Lets the C functions get from a handle back to its Node, for instance to find the flow's
  // names. The Node must therefore stay at one address, which the flow ensures by holding it
  // through a pointer.
  node_->owner = this;
}

Node::~Node() = default;

namespace {

template <typename Fn>
auto callTable(Fn fn) {
  // Drops an exception left from earlier work, so that takePending below cannot return a stale
  // one.
  clearPending();
  try {
    return fn();
  } catch (const Raised&) {
    // Turns the runtime's internal signal into the exception the host catches. Other exceptions
    // pass through unchanged.
    throw takePending();
  }
}

}  // namespace

void Node::setAttribute(const std::string& name, const std::string& value) {
  if (builtin()) throw Error(CCI_FAILURE, "built-in node '" + label_ + "' has no attributes");
  std::u16string n = toU16(name), v = toU16(value);
  auto* table = node_->nodeClass->table;
  if (table->setAttribute == nullptr) {
    throw Error(CCI_FAILURE, "node class '" + className_ + "' takes no attributes");
  }
  int result = callTable([&] {
    // The table's functions take non-const text, hence the casts; n and v live until the call
    // returns.
    return table->setAttribute(node_->context, const_cast<CciChar*>(cci(n)),
                               const_cast<CciChar*>(cci(v)));
  });
  if (result != 0) {
    throw Error(CCI_FAILURE, "node '" + label_ + "' refused attribute " + name + "='" + value +
                                 "' (answer " + std::to_string(result) + ")");
  }
}

std::string Node::getAttribute(const std::string& name) {
  if (builtin()) throw Error(CCI_FAILURE, "built-in node '" + label_ + "' has no attributes");
  auto* table = node_->nodeClass->table;
  if (table->getAttribute == nullptr) {
    throw Error(CCI_FAILURE, "node class '" + className_ + "' takes no attributes");
  }
  std::u16string n = toU16(name);
  // The plug-in answers CNI_ATTRIBUTE_BUFFER_TOO_SMALL while the buffer is too small: grow it.
  for (int size = 256; size <= (1 << 20); size *= 4) {
    // Sizes run 256, 1024, 4096 and so on up to 1048576, seven tries in all, each with a new
    // zeroed buffer.
    std::vector<CciChar> buffer(static_cast<size_t>(size), 0);
    int result = callTable([&] {
      return table->getAttribute(node_->context, const_cast<CciChar*>(cci(n)), buffer.data(), size);
    });
    if (result == 0) {
      // Ends the text even if the plug-in filled the whole buffer, so unitsLength stops inside it.
      buffer.back() = 0;
      return toUtf8(buffer.data(), unitsLength(buffer.data()));
    }
    if (result != CNI_ATTRIBUTE_BUFFER_TOO_SMALL) {
      throw Error(CCI_NOT_FOUND, "node '" + label_ + "' has no value for attribute " + name +
                                     " (answer " + std::to_string(result) + ")");
    }
  }
  throw Error(CCI_BUFFER_TOO_SMALL, "attribute " + name + " of node '" + label_ + "' is too long");
}

std::vector<std::string> Node::attributeNames() {
  std::vector<std::string> names;
  if (builtin() || node_->nodeClass->table->getAttributeName == nullptr) return names;
  auto* table = node_->nodeClass->table;
  // The plug-in is asked for index 0, 1, 2 and so on until it answers something other than 0,
  // which ends the list.
  for (int index = 0;; ++index) {
    CciChar buffer[512] = {};
    int result = callTable([&] {
      return table->getAttributeName(node_->context, index, buffer,
                                     static_cast<int>(sizeof buffer));
    });
    if (result != 0) break;
    // Forces a terminator into the last unit, so the length count stays within the array.
    buffer[511] = 0;
    names.push_back(toUtf8(buffer, unitsLength(buffer)));
  }
  return names;
}

namespace {

CciTerminal* findTerminal(const std::vector<std::unique_ptr<CciTerminal>>& list,
                          std::string_view name) {
  std::u16string n = toU16(name);
  for (auto& t : list) {
    if (t->name == n) return t.get();
  }
  return nullptr;
}

}  // namespace

CciTerminal* Node::inputTerminal(std::string_view name) const {
  return findTerminal(node_->inputs, name);
}

CciTerminal* Node::outputTerminal(std::string_view name) const {
  return findTerminal(node_->outputs, name);
}

std::vector<std::string> Node::outputTerminalNames() const {
  std::vector<std::string> names;
  for (const auto& t : node_->outputs) names.push_back(toUtf8(t->name));
  return names;
}

// The host's way into a node: it runs this node directly, not the ones attached to it, and
// rethrows a failure as a broker exception.
void Node::evaluate(CciMessage* message) {
  if (message == nullptr) throw Error(CCI_INVALID_ARGUMENT, "no message to evaluate");
  clearPending();
  int rc = runNode(node_.get(), listMessage(message, true), listMessage(message, false), message);
  if (rc == CCI_EXCEPTION) throw takePending();
}

bool Node::propagate(std::string_view terminal, CciMessage* message) {
  CciTerminal* t = outputTerminal(terminal);
  if (t == nullptr) {
    throw Error(CCI_NOT_FOUND,
                "node '" + label_ + "' has no output terminal '" + std::string(terminal) + "'");
  }
  if (t->attached.empty()) return false;
  // This call starts from the host, so no exception of an enclosing node can be lost by clearing.
  // Invocation::propagate runs inside a node and does not clear.
  clearPending();
  int rc = 0;
  cniPropagate(&rc, t, listMessage(message, true), listMessage(message, false), message);
  if (rc == CCI_EXCEPTION) throw takePending();
  // Reached for failures other than a node's exception. A null message, for example, gets null
  // lists from listMessage and is then refused by cniPropagate as an invalid argument.
  if (rc != CCI_SUCCESS) throw Error(rc, "propagation from '" + label_ + "' failed");
  return true;
}

Flow::Flow(Identity identity) : identity_(std::move(identity)) {
  // Reads identity_ and not the parameter, which has been moved from by now.
  units_[0] = toU16(identity_.broker);
  units_[1] = toU16(identity_.executionGroup);
  units_[2] = toU16(identity_.flow);
  units_[3] = toU16(identity_.queueManager);
}

Flow::~Flow() {
  // Contexts are deleted in reverse order of adding, while all nodes and terminals still exist;
  // nodes_ itself is destroyed after this body. Built-in nodes have no class and are skipped.
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
    CciNode* n = (*it)->handle();
    if (n->nodeClass != nullptr && n->context != nullptr &&
        n->nodeClass->table->deleteNodeContext != nullptr) {
      try {
        n->nodeClass->table->deleteNodeContext(n->context);
      } catch (...) {
        // A destructor cannot report it; the exception stays pending for the thread to inspect.
      }
    }
  }
}

Node* Flow::find(std::string_view label) const {
  for (auto& n : nodes_) {
    if (n->label() == label) return n.get();
  }
  return nullptr;
}

Node& Flow::addNode(const std::string& className, const std::string& label) {
  if (find(label) != nullptr) throw Error(CCI_FAILURE, "a node labelled '" + label + "' exists");
  std::u16string c = toU16(className);
  NodeClass* cls = nullptr;
  {
    // The lock covers the lookup alone. Creating the context runs plug-in code, which may call
    // functions that take the same mutex.
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.classes.find(c);
    if (it != r.classes.end()) cls = it->second.get();
  }
  if (cls == nullptr) throw Error(CCI_NOT_FOUND, "unknown node class '" + className + "'");
  auto node = std::make_unique<Node>(*this, label, className);
  CciNode* n = node->handle();
  // The class is set before the context is created, and the handle n already has its owner, so
  // calls the plug-in makes on n meanwhile find the node's flow.
  n->nodeClass = cls;
  n->context = callTable(
      [&] { return cls->table->createNodeContext(cls->factory, const_cast<CciChar*>(cci(c)), n); });
  if (n->context == nullptr) {
    // The node is not in the flow yet, so throwing here destroys it together with any terminals
    // the plug-in created.
    throw Error(CCI_FAILURE,
                "node class '" + className + "' created no context for '" + label + "'");
  }
  nodes_.push_back(std::move(node));
  Node& added = *nodes_.back();
  try {
    added.setAttribute("label", label);
  } catch (const Error&) {
    clearPending();  // a class without a label attribute keeps none
  }
  return added;
}

Node& Flow::addBuiltinNode(const std::string& label, std::vector<std::string> inputs,
                           std::vector<std::string> outputs, Evaluate evaluate) {
  if (find(label) != nullptr) throw Error(CCI_FAILURE, "a node labelled '" + label + "' exists");
  if (!evaluate) throw Error(CCI_INVALID_ARGUMENT, "built-in node '" + label + "' has no evaluate");
  auto node = std::make_unique<Node>(*this, label, "builtin");
  node->evaluate_ = std::move(evaluate);
  for (auto& name : inputs) {
    std::u16string u = toU16(name);
    // A name listed twice yields one terminal, since createTerminal returns the existing one.
    createTerminal(nullptr, node->handle(), cci(u), true);
  }
  for (auto& name : outputs) {
    std::u16string u = toU16(name);
    createTerminal(nullptr, node->handle(), cci(u), false);
  }
  nodes_.push_back(std::move(node));
  return *nodes_.back();
}

void Flow::connect(Node& from, std::string_view outputTerminal, Node& to,
                   std::string_view inputTerminal) {
  CciTerminal* out = from.outputTerminal(outputTerminal);
  if (out == nullptr) {
    throw Error(CCI_NOT_FOUND, "node '" + from.label() + "' has no output terminal '" +
                                   std::string(outputTerminal) + "'");
  }
  CciTerminal* in = to.inputTerminal(inputTerminal);
  if (in == nullptr) {
    throw Error(CCI_NOT_FOUND, "node '" + to.label() + "' has no input terminal '" +
                                   std::string(inputTerminal) + "'");
  }
  // The order of connecting is the order of delivery, and connecting the same pair twice delivers
  // the message twice. The pointer is not owned: the target node must outlive any propagation
  // through this terminal.
  out->attached.push_back(in);
}

}  // namespace tamrisk::broker
