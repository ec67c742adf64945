// vorn_retrieval.query_transformer.query_transformer: the contract every query transformer shares. `transform`
// checks the input, awaits the subclass's `_transform` and applies the failure strategy to what that step raises.
#include <exception>
#include <vector>

#include "host/aio.hpp"
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/query_transformer/query_transformer.hpp"

namespace vr = vorn::host;
namespace qt = vorn::retrieval::query_transformers;
using namespace vr::literals;

namespace {

// Given to the ErrorHandling enum and the key extractor function as their module.
constexpr const char *module_name = "vorn_retrieval.query_transformer.query_transformer";

struct Imports : vr::ImportRecord {
    VORN_FROM("abc", ABC);
    VORN_FROM("abc", abstractmethod);
    VORN_FROM("enum", StrEnum);
    VORN_FROM("pydantic", BaseModel);
    VORN_FROM("vorn_core.schema", Component);
    VORN_FROM("vorn_core.schema", main);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalNotImplementedError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.utils.dict_utils", flatten_str_dict);
    VORN_FROM("collections.abc", Mapping);
    VORN_FROM("functools", partial);
} imports;

// The strategies, read where a failure is absorbed, as a Python function reads its global.
struct Globals : vr::ImportRecord {
    // Read when a failure is absorbed, not when the class is built, so the member compared against
    // is whatever ErrorHandling is bound to at that moment.
    VORN_GLOBAL(ErrorHandling);
} globals;

// The function behind every key extractor; `json_extractor` binds its key.
vr::Leaked key_extractor;

constexpr const char *single_output_message =
    "`return_str=True` is not supported by this transformer. Only X-to-One transformers support single-string "
    "output. Set `return_str=False` or use an X-to-One transformer, and retry.";
constexpr const char *query_type_message =
    "The `query` must be a non-empty string, list of strings, or dictionary. Pass one of these types and retry.";
constexpr const char *blank_query_message =
    "The `query` must be a non-empty string. Pass a non-empty string and retry.";
constexpr const char *unknown_strategy_message =
    "Unknown error handling strategy: {}. Use a supported strategy and retry.";
constexpr const char *exactly_one_model_message =
    "Exactly one of lm_request_processor or lm_invoker is required. Provide only one of them and retry.";
constexpr const char *fallbacks_with_processor_message =
    "fallback_lms cannot be combined with lm_request_processor. Remove fallback_lms or use lm_invoker instead, "
    "and retry.";
constexpr const char *processor_deprecated_message =
    "lm_request_processor is deprecated and will be removed in v0.7. Use lm_invoker instead.";
constexpr const char *unsupported_output_message =
    "The language model returned an unsupported output. Use a language model that returns text or structured "
    "output and retry.";
constexpr const char *non_string_items_message =
    "Expected list of strings, but found non-string items in: {}. Update the extractor to return only strings and "
    "retry.";
constexpr const char *not_a_string_or_list_message =
    "The extraction result is not a string or list: {}. Update the extractor to return a string or list and retry.";
constexpr const char *missing_key_message =
    "Key {!r} not found in the language model output. Update the output schema or the key name and retry.";

// Wraps one value as a new single-item list; used for the string cases of extraction, work lists
// and the keep fallback.
nb::object one_item_list(nb::handle item) {
    nb::list one;
    one.append(item);
    return one;
}

constexpr const char *init_signature = "(self, extract_func=None, on_error=ErrorHandling.RAISE)";
// on_error is stored without checking; an unknown value comes to light only when a failure reaches
// absorb_by_strategy.
void init(nb::handle self, nb::handle extract_func, nb::handle on_error) {
    // Looked up through the instance, so a subclass that redefines the default extractor gets its own.
    self.attr("extract_func"_name) =
        extract_func.is_none() ? self.attr("_default_extract_func"_name) : nb::borrow(extract_func);
    self.attr("on_error"_name) = on_error;
}

constexpr const char *abstract_transform_signature = "(self, query)";
// Raises RetrievalNotImplementedError when first resumed; the co_return exists only so the
// function is a coroutine.
vr::Task<nb::object> abstract_transform(nb::handle, nb::handle) {
    vr::raise(imports.RetrievalNotImplementedError.get()());
    co_return nb::none();
}

// The checks before the step, in order: single output, the query's type, a blank string.
void check_transform_input(nb::handle self, nb::handle query, bool return_str) {
    // Checked first, so a multi-output transformer given return_str=True fails here even when the
    // query is also invalid.
    if (return_str && !vr::truthy(self.attr("supports_single_output"_name)))
        vr::raise(imports.RetrievalNotImplementedError.get(), single_output_message);
    bool text = PyUnicode_Check(query.ptr());
    // A list or mapping is checked only for its type here, not for emptiness or the types of its
    // items.
    if (query.is_none() || !(text || PyList_Check(query.ptr()) || qt::is_mapping(query, imports.Mapping)))
        vr::raise(imports.RetrievalValueError.get(), query_type_message);
    // A string counts as blank when strip() leaves it empty: "  \n" is rejected, " a " passes.
    if (text && !vr::truthy(query.attr("strip"_name)()))
        vr::raise(imports.RetrievalValueError.get(), blank_query_message);
}

// The two outcomes that produce a result instead of an error; "raise" never returns one.
enum class Absorbed { keep, empty };
// Which strategy absorbs `failure` of the step, read from `self.on_error` now. Rethrows the failure under "raise"
// and when it is not an Exception; an unknown strategy raises RetrievalValueError from it.
Absorbed absorb_by_strategy(nb::handle self, std::exception_ptr failure) {
    nb::object error = vr::absorb(failure);
    nb::object on_error = self.attr("on_error"_name);
    // Compared with equal, so a plain string such as "keep" matches too, because StrEnum members
    // are equal to their string values.
    if (on_error.equal(globals.ErrorHandling.get().attr("KEEP"_name))) return Absorbed::keep;
    // Rethrows the original exception object itself, so its type and traceback reach the caller
    // unchanged.
    if (on_error.equal(globals.ErrorHandling.get().attr("RAISE"_name))) std::rethrow_exception(failure);
    if (on_error.equal(globals.ErrorHandling.get().attr("EMPTY"_name))) return Absorbed::empty;
    nb::object unknown = imports.RetrievalValueError.get()(nb::str(unknown_strategy_message).format(on_error));
    // The original failure becomes the cause of the RetrievalValueError, so both show in the
    // traceback.
    vr::raise_from(unknown, error);
}

constexpr const char *transform_signature = "(self, query, *, return_str=False)";
vr::Task<nb::object> transform(nb::handle self, nb::handle query, nb::handle return_str) {
    bool single = vr::truthy(return_str);
    check_transform_input(self, query, single);
    nb::object result;
    std::exception_ptr failure;
    try {
        // Only failures of `_transform` are absorbed; input errors from the check above always
        // propagate.
        result = co_await vr::MethodCall(self, "_transform"_name).arg(query)();
    } catch (...) {
        // A forced unwind that ends the thread is re-thrown at once and never reaches the failure
        // strategy.
        vr::pass_forced_unwind();
        failure = std::current_exception();
    }
    if (failure) {
        // The keep fallback is looked up on the instance, so a subclass may override it; a failure
        // inside it is not absorbed.
        if (absorb_by_strategy(self, failure) == Absorbed::keep)
            result = vr::MethodCall(self, "_keep_fallback"_name).arg(query)();
        else result = nb::list();
    }
    // With return_str, ["x", "y"] gives "x", and an empty result, including one produced by
    // "empty", gives None.
    co_return single ? qt::first_or_none(result) : result;
}

constexpr const char *resolve_lm_component_inputs_signature =
    "(self, lm_request_processor=None, lm_invoker=None, fallback_lms=None)";
nb::object resolve_lm_component_inputs(nb::handle self, nb::handle lm_request_processor, nb::handle lm_invoker,
                                       nb::handle fallback_lms) {
    bool has_processor = !lm_request_processor.is_none();
    // An empty fallback list counts the same as none.
    bool has_fallbacks = !fallback_lms.is_none() && vr::truthy(fallback_lms);
    // Fails when both are given and when neither is: has_processor equals "invoker given" exactly
    // in those two cases.
    if (has_processor == !lm_invoker.is_none()) vr::raise(imports.RetrievalValueError.get(), exactly_one_model_message);
    if (has_processor) {
        if (has_fallbacks) vr::raise(imports.RetrievalValueError.get(), fallbacks_with_processor_message);
        // The processor path warns through self._logger, which the instance must have; the
        // deprecation message is logged on every construction that uses it.
        vr::MethodCall(self.attr("_logger"_name), "warning"_name).arg(nb::str(processor_deprecated_message))();
        nb::object cascade = vr::MethodCall(lm_request_processor, "to_lm_invoker_cascade"_name)();
        // The invoker and fallbacks come from the processor's cascade, so a processor-built
        // transformer behaves as if they had been passed directly.
        return nb::make_tuple(cascade.attr("lm_invoker"_name), cascade.attr("fallback_lms"_name));
    }
    // Without fallbacks, a new empty list is made on each call, so instances never share one.
    return nb::make_tuple(lm_invoker, has_fallbacks ? nb::borrow(fallback_lms) : nb::object(nb::list()));
}

constexpr const char *keep_fallback_signature = "(self, query)";
nb::object keep_fallback(nb::handle, nb::handle query) {
    if (PyUnicode_Check(query.ptr())) return one_item_list(query);
    if (PyList_Check(query.ptr())) {
        nb::list texts;
        // Each item is converted with str: [1, "a"] gives ["1", "a"].
        for (nb::handle item : query) texts.append(nb::str(item));
        return texts;
    }
    // A mapping is flattened with flatten_str_dict; any other type becomes its str in a one-item
    // list.
    if (qt::is_mapping(query, imports.Mapping)) return imports.flatten_str_dict.get()(query);
    return one_item_list(nb::str(query));
}

constexpr const char *normalize_lm_output_signature = "(lm_output)";
nb::object normalize_lm_output(nb::handle lm_output) {
    nb::object structured = lm_output.attr("structured_output"_name);
    // A record model always counts as an answer; an empty mapping or list does not.
    if (vr::isinstance(structured, imports.BaseModel.get())) return vr::MethodCall(structured, "model_dump"_name)();
    if (!structured.is_none() && vr::truthy(structured)) return structured;
    nb::object texts = lm_output.attr("texts"_name);
    // Several texts give the list; one or none give `text`, so a single answer reaches the
    // extractor as a string.
    if (nb::len(texts) > 1) return texts;
    return lm_output.attr("text"_name);
}

constexpr const char *extract_key_signature = "(key, result)";
nb::object extract_key(nb::handle key, nb::handle result) {
    // `in` first, as for a mapping: a string or a list answers it by its own rules before the look-up fails.
    if (!vr::check(PySequence_Contains(result.ptr(), key.ptr())))
        vr::raise(nb::handle(PyExc_KeyError)(nb::str(missing_key_message).format(key)));
    // Indexes by the key once `in` succeeds, so a string result gives the value of that index
    // expression for the key.
    return result[key];
}

constexpr const char *json_extractor_signature = "(key)";
// partial binds the key as the first argument, so the extractor takes just the output:
// json_extractor("q")({"q": "x"}) gives "x".
nb::object json_extractor(nb::handle key) { return imports.partial.get()(key_extractor.get(), key); }

constexpr const char *default_extract_func_signature = "(result)";
nb::object default_extract_func(nb::handle result) {
    // A list is returned without checking its items; the callers' own string checks come later.
    if (PyUnicode_Check(result.ptr()) || PyList_Check(result.ptr())) return nb::borrow(result);
    if (qt::is_mapping(result, imports.Mapping)) return imports.flatten_str_dict.get()(result);
    // Any other output, such as None or a number, raises RetrievalValueError.
    vr::raise(imports.RetrievalValueError.get(), unsupported_output_message);
}

}  // namespace

namespace vorn::retrieval::query_transformers {

// The order is fixed: the inputs are resolved through the instance's own
// _resolve_lm_component_inputs, then the LMComponent initialiser runs, then the base initialiser.
void init_lm_transformer(nb::handle self, const vr::Import &LMComponent, const vr::Import &BaseQueryTransformer,
                         nb::handle lm_request_processor, nb::handle extract_func, nb::handle on_error,
                         nb::handle lm_invoker, nb::handle fallback_lms) {
    nb::object resolved = vr::MethodCall(self, "_resolve_lm_component_inputs"_name)
                              .kw("lm_request_processor"_name, lm_request_processor)
                              .kw("lm_invoker"_name, lm_invoker)
                              .kw("fallback_lms"_name, fallback_lms)();
    std::vector<nb::object> pair = vr::unpack(resolved, 2);
    // Each initialiser is called on its class with self explicitly, so each runs once no matter
    // how the MRO orders cooperative super calls.
    vr::Call(LMComponent.get().attr("__init__"_name))
        .arg(self)
        .kw("lm_invoker"_name, pair[0])
        .kw("fallback_lms"_name, pair[1])();
    vr::Call(BaseQueryTransformer.get().attr("__init__"_name))
        .arg(self)
        .kw("extract_func"_name, extract_func)
        .kw("on_error"_name, on_error)();
}

// Lists the transformer base before LMComponent, so its methods come first in method resolution;
// returns the unbuilt builder so callers can add their own methods and attributes.
vr::ClassBuilder lm_transformer_class(nb::handle module, const char *name, nb::handle base, nb::handle lm_component,
                                      const char *doc) {
    nb::module_ builtins = vr::import("builtins");
    nb::set prompt_vars;
    prompt_vars.add(nb::str("query"));
    vr::ClassBuilder builder(module, name);
    builder.base(base)
        .base(lm_component)
        .doc(doc)
        .annotation("prompt_vars", builtins.attr("set")[builtins.attr("str")])
        .attr("prompt_vars", prompt_vars);
    return builder;
}

// A dict answers without the ABC's check only while the binding is the ABC itself, which counts every dict.
bool is_mapping(nb::handle value, const vr::Import &Mapping) {
    // Cached on first use and released, so the reference lives for the rest of the process.
    static nb::handle abc_mapping = vr::import_from("collections.abc", "Mapping").release();
    nb::object mapping = Mapping.get();
    // Skips the isinstance check for a dict, but only while the caller's Mapping binding is the
    // ABC itself.
    if (PyDict_Check(value.ptr()) && mapping.is(abc_mapping)) return true;
    return vr::isinstance(value, mapping);
}

nb::object extracted_strings(nb::handle extracted, const vr::Import &RetrievalValueError) {
    // A string becomes a one-item list; a list must hold only strings and is returned as the same
    // object, while ["a", 2] raises with the whole list in the message.
    if (PyUnicode_Check(extracted.ptr())) return one_item_list(extracted);
    if (!PyList_Check(extracted.ptr()))
        vr::raise(RetrievalValueError.get()(nb::str(not_a_string_or_list_message).format(extracted)));
    for (nb::handle item : extracted)
        if (!PyUnicode_Check(item.ptr()))
            vr::raise(RetrievalValueError.get()(nb::str(non_string_items_message).format(extracted)));
    return nb::borrow(extracted);
}

// A non-empty result gives its first item; an empty list or None gives None.
nb::object first_or_none(nb::handle result) { return vr::truthy(result) ? nb::object(result[0]) : nb::none(); }

nb::object work_list(nb::handle query, const vr::Import &Mapping) {
    // A string or a mapping is one query, so it gets one model call; in a list, each element gets
    // a call of its own.
    if (PyUnicode_Check(query.ptr()) || is_mapping(query, Mapping)) return one_item_list(query);
    return nb::borrow(query);
}

vr::Task<nb::object> invoke_normalized(nb::object self, const vr::Import *base, nb::object query) {
    nb::object output;
    {  // only the model's call is kept while it runs, and the instance when it is the normaliser
        nb::object variables = std::move(query);
        vr::MethodCall call(self, "_invoke_lm"_name);
        // A string becomes the keyword `query`; a mapping supplies its keys as keyword arguments,
        // matching the prompt variables.
        if (PyUnicode_Check(variables.ptr())) call.kw("query"_name, variables);
        else call.kwargs(variables);
        output = call();
        if (base) self = nb::object();
    }
    // _invoke_lm returns an awaitable; the model's answer is awaited only after the local scope
    // has been left.
    nb::object answer = co_await std::move(output);
    // Without a base, the instance's normaliser runs, so a subclass override applies; with one,
    // the base's static method runs.
    nb::object normalizer = base ? base->get() : std::move(self);
    co_return normalizer.attr("_normalize_lm_output"_name)(answer);
}

vr::Task<nb::object> invoke_each(nb::object self, const vr::Import *base, nb::object queries,
                                 const vr::Import &asyncio) {
    std::vector<nb::object> calls;
    {  // each call's coroutine keeps what its frame refers to; the gathering future then holds the calls
        nb::object owner = std::move(self), items = std::move(queries);
        for (nb::handle query : items) {
            nb::object item = nb::borrow(query);
            std::vector<nb::object> held{owner, item};
            calls.push_back(vr::make_coroutine(invoke_normalized(owner, base, item), "process_query"_name,
                                               "process_query"_name, std::move(held)));
        }
    }
    // The calls run together and their results return as one collection, which the callers read in
    // work-list order.
    co_return co_await vr::gather(asyncio.get(), std::move(calls));
}

}  // namespace vorn::retrieval::query_transformers

VORN_MODULE("vorn_retrieval.query_transformer.query_transformer") {
    vr::set_doc(m, "The base class of the query transformers and its failure strategies.");
    imports.bind(m);
    globals.bind(m);
    nb::module_ builtins = vr::import("builtins");
    nb::object staticmethod = builtins.attr("staticmethod");

    // Built with the StrEnum functional API; module and qualname make its repr and pickling refer
    // to this module.
    nb::object error_handling =
        imports.StrEnum.get()("ErrorHandling",
                              nb::make_tuple(nb::make_tuple("KEEP", "keep"), nb::make_tuple("EMPTY", "empty"),
                                             nb::make_tuple("RAISE", "raise")),
                              nb::arg("module") = module_name, nb::arg("qualname") = "ErrorHandling");
    error_handling.attr("__doc__") = "What `transform` gives when the transformation step fails.";
    m.attr("ErrorHandling") = error_handling;
    nb::object text = builtins.attr("str");
    // Queries is the type alias str | list[str].
    m.attr("Queries") = text.attr("__or__")(builtins.attr("list")[text]);

    // Built before the class so json_extractor can bind it; its qualname reads as a function
    // nested in json_extractor.
    key_extractor.set(vr::make_function("extractor", "BaseQueryTransformer.json_extractor.<locals>.extractor",
                                        module_name, extract_key_signature, extract_key,
                                        "The value under the bound key; KeyError when the output lacks it."));

    // Each decorate applies to the method just before it: abstractmethod to _transform, main to
    // transform, staticmethod to the normaliser and both extractors.
    m.attr("BaseQueryTransformer") =
        vr::ClassBuilder(m, "BaseQueryTransformer")
            .base(imports.Component.get())
            .base(imports.ABC.get())
            .doc("Base of the query transformers: `transform` checks the query, awaits `_transform` and applies "
                 "the failure strategy `on_error` when that step fails.")
            .attr("supports_single_output", nb::bool_(true))
            .method("__init__", init_signature, init, nullptr,
                    {vr::Default{"ErrorHandling.RAISE", error_handling.attr("RAISE")}})
            .method("_transform", abstract_transform_signature, abstract_transform,
                    "Transforms the query into a list of queries; concrete transformers supply it.")
            .decorate({imports.abstractmethod.get()})
            .method("transform", transform_signature, transform,
                    "Transforms a query, a list of queries or a mapping of prompt variables into a list of queries; "
                    "with `return_str`, the first of them or None.\n\n"
                    "When the step fails, `on_error` decides: \"raise\" (the default) raises its error, \"keep\" "
                    "answers the input queries and \"empty\" an empty list (None with `return_str`); neither logs "
                    "the failure.")
            .decorate({imports.main.get()})
            .method("_resolve_lm_component_inputs", resolve_lm_component_inputs_signature, resolve_lm_component_inputs,
                    "The invoker and fallback list given directly, or those of a (deprecated) request processor.")
            .method("_keep_fallback", keep_fallback_signature, keep_fallback,
                    "The query as a list of strings: the result of the \"keep\" strategy.")
            .method("_normalize_lm_output", normalize_lm_output_signature, normalize_lm_output,
                    "The structured output (a record model as its field mapping), else the texts when there are "
                    "several, else the text.")
            .decorate({staticmethod})
            .method("json_extractor", json_extractor_signature, json_extractor,
                    "An extractor that returns the value under `key` of a structured output.")
            .decorate({staticmethod})
            .method("_default_extract_func", default_extract_func_signature, default_extract_func,
                    "A string or list as it is, a mapping flattened to its strings.")
            .decorate({staticmethod})
            .build();
}
