// vorn_retrieval.retriever.graph_retriever.graphiti_graph_rag_retriever: the retriever over a Graphiti store.
// It asks the store for facts and, when configured, searches the episodes by BM25, then returns both as
// chunks, texts or one sectioned text.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

// The names taken from other modules, bound by `imports.bind(m)` when the module loads; each
// `.get()` below reads them.
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_core.event", EventEmitter);
    VORN_FROM("vorn_core.schema", Chunk);
    VORN_FROM("vorn_core.utils.imports", check_optional_packages);
    VORN_FROM("vorn_datastore.graph_data_store.graphiti_graph_rag_data_store", GraphitiGraphRAGDataStore);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.retriever.graph_retriever.constants", GraphitiRetrieverConfig);
    VORN_FROM("vorn_retrieval.retriever.graph_retriever.constants", GraphitiRetrieverSeparators);
    VORN_FROM("vorn_retrieval.retriever.graph_retriever.constants", ReturnType);
    VORN_FROM("vorn_retrieval.retriever.graph_retriever.graph_rag_retriever", BaseGraphRAGRetriever);
} imports;

vr::Leaked GraphitiGraphRAGRetriever;  // the class, once built: `super()` starts after it

constexpr const char *invalid_return_type_message = "Invalid return type: {}. Use a supported return type and retry.";

// Shapes compare by value, so the texts "chunks", "strings" and "string" pass too.
void check_supported(nb::handle shape) {
    // Each of the three accepted members is compared with Python `==`; any other value,
    // ReturnType.DICT among them, falls through the loop and raises.
    nb::object shapes = imports.ReturnType.get();
    for (nb::handle name : {"CHUNKS"_name, "STRINGS"_name, "STRING"_name})
        if (shape.equal(shapes.attr(name))) return;
    // The rejected value goes into the message through `str.format`, so its `str()` is what the
    // caller sees.
    vr::raise(imports.RetrievalValueError.get()(nb::str(invalid_return_type_message).format(shape)));
}

// `obj.name` when the object has that attribute, else a null object (Python's hasattr, then the read).
nb::object attribute_if_present(nb::handle obj, nb::handle name) {
    PyObject *value = nullptr;
    // The call gives -1 on error, 0 with the pointer left null when the attribute is missing, and
    // 1 when found. `check` raises on -1, so only a missing attribute stays quiet and other errors
    // still propagate.
    vr::check(PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value));
    // Takes over the new reference; a missing attribute leaves a null object, which callers test
    // as a boolean.
    return nb::steal(value);
}

// `items[:count]`, Python's slice rule included (None, negative counts).
nb::object first(nb::handle items, nb::handle count) { return items[nb::slice(nb::none(), count, nb::none())]; }

constexpr const char *init_signature =
    "(self, data_store, include_episodes=False, default_return_type=ReturnType.CHUNKS, **kwargs)";
// Extra keywords are accepted and dropped.
void init(nb::handle self, nb::handle data_store, nb::handle include_episodes, nb::handle default_return_type,
          nb::dict) {
    // Runs first, so without graphiti_core construction fails before the base `__init__` runs or
    // any attribute is set.
    vr::Call(imports.check_optional_packages.get()).arg(nb::str("graphiti_core")).kw("extras"_name, nb::str("kg"))();
    // `super()` starting after this class, so the next class in the instance's MRO initialises; it
    // gets no arguments.
    vr::super_of(GraphitiGraphRAGRetriever.get(), self).attr("__init__"_name)();
    self.attr("_data_store"_name) = data_store;
    self.attr("_include_episodes"_name) = include_episodes;
    self.attr("_default_return_type"_name) = default_return_type;
    // Read back from `self` and checked: a default outside the three shapes makes construction
    // raise RetrievalValueError.
    check_supported(self.attr("_default_return_type"_name));
}

constexpr const char *retrieve_signature = "(self, query, retrieval_params=None, event_emitter=None, **kwargs)";
// Of the extra keywords only `return_type` is read; the others, and the event emitter, are
// ignored.
vr::Task<nb::object> retrieve(nb::handle self, nb::handle query, nb::handle retrieval_params, nb::handle,
                              nb::dict kwargs) {
    // What the body keeps across its searches is held where the collector sees it.
    vr::Held<nb::object> shape = kwargs.contains("return_type"_name)
                                     ? nb::object(kwargs["return_type"_name])
                                     : nb::object(self.attr("_default_return_type"_name));
    // Checked before any store call, so an unsupported shape costs no query.
    check_supported(shape);
    vr::Held<nb::object> num_facts, num_episodes;
    {
        // None and an empty mapping both become an empty dict, so every count below takes its
        // default.
        nb::object params = vr::truthy(retrieval_params) ? nb::borrow(retrieval_params) : nb::dict();
        // Counts resolve in two levels: {'num_results': 5, 'num_episodes': 2} gives num_facts 5
        // and num_episodes 2; with no params both are DEFAULT_NUM_RESULTS.
        nb::object num_results = params.attr("get"_name)(
            "num_results"_name, imports.GraphitiRetrieverConfig.get().attr("DEFAULT_NUM_RESULTS"_name));
        num_facts = params.attr("get"_name)("num_facts"_name, num_results);
        num_episodes = params.attr("get"_name)("num_episodes"_name, num_results);
    }

    nb::object search;
    {  // only the search is kept while it runs
        nb::object store = self.attr("_data_store"_name);
        // The store is asked for num_facts results; the awaitable it returns is awaited next.
        search = vr::MethodCall(store, "query"_name).arg(query).kw("num_results"_name, num_facts)();
    }
    vr::Held<nb::object> facts;
    {
        nb::object found = co_await std::move(search);
        // Trimmed again after the await, so a store that returns more still yields at most
        // num_facts; a count of None keeps all.
        facts = first(found, num_facts);
    }
    nb::object episodes;
    // Episodes are searched only after the facts have arrived, and only when include_episodes is
    // truthy. Otherwise the empty list leaves the converters' episode loops empty.
    if (vr::truthy(self.attr("_include_episodes"_name))) {
        // Called through the instance, so a subclass's `_search_episodes` takes its place.
        nb::object lookup = vr::MethodCall(self, "_search_episodes"_name).arg(query).arg(num_episodes)();
        episodes = co_await std::move(lookup);
    } else {
        episodes = nb::list();
    }

    nb::object shapes = imports.ReturnType.get();
    // CHUNKS and STRINGS pick their converters; anything else, which check_supported has narrowed
    // to STRING, picks the single-text one.
    nb::handle step = shape.equal(shapes.attr("CHUNKS"_name))    ? "_convert_to_chunks"_name
                      : shape.equal(shapes.attr("STRINGS"_name)) ? "_convert_to_strings"_name
                                                                 : "_convert_to_string"_name;
    co_return vr::MethodCall(self, step).arg(facts).arg(episodes)();
}

constexpr const char *search_episodes_signature = "(self, query, num_episodes)";
// Builds a search config with BM25 as the only episode method, runs it on the store's Graphiti
// client, then trims the episodes it returns.
vr::Task<nb::object> search_episodes(nb::handle self, nb::handle query, nb::handle num_episodes) {
    nb::object pending;
    {  // only the search is kept while it runs
        // Imported at call time, so the module itself loads without graphiti_core installed.
        nb::module_ search_config = vr::import("graphiti_core.search.search_config");
        nb::object methods = nb::list();
        methods.attr("append"_name)(search_config.attr("EpisodeSearchMethod").attr("bm25"_name));
        nb::object episode_config =
            vr::Call(search_config.attr("EpisodeSearchConfig")).kw("search_methods"_name, methods)();
        nb::object config = vr::Call(search_config.attr("SearchConfig")).kw("episode_config"_name, episode_config)();

        nb::object store = self.attr("_data_store"_name);
        nb::object index_name = store.attr("index_name"_name);
        // Goes to the store's `_graphiti` client and its `search_` method directly, not through
        // the store's `query`.
        vr::MethodCall search(store.attr("_graphiti"_name), "search_"_name);
        search.arg(query).kw("config"_name, config);
        nb::list group_ids;
        // group_ids is passed, as a one-item list, only when index_name is truthy; an empty or
        // None name searches without it.
        if (vr::truthy(index_name)) {
            group_ids.append(index_name);
            search.kw("group_ids"_name, group_ids);
        }
        pending = search();
    }
    nb::object result = co_await std::move(pending);
    // A result without an `episodes` attribute, or with an empty or None one, gives an empty list
    // instead of an error.
    nb::object episodes = attribute_if_present(result, "episodes"_name);
    if (!episodes || !vr::truthy(episodes)) co_return nb::list();
    // Python's slice rule applies: num_episodes 3 over 5 episodes keeps the first 3, and -1 drops
    // the last one.
    co_return first(episodes, num_episodes);
}

constexpr const char *convert_to_chunks_signature = "(self, facts, episodes)";
// Makes one Chunk per fact from its uuid and fact text, then one per episode from its uuid and
// content, so fact chunks always come first. The metadata comes from the overridable builders
// called through self.
nb::object convert_to_chunks(nb::handle self, nb::handle facts, nb::handle episodes) {
    nb::list chunks;
    for (nb::handle fact : facts)
        chunks.append(vr::Call(imports.Chunk.get())
                          .kw("id"_name, fact.attr("uuid"_name))
                          .kw("content"_name, fact.attr("fact"_name))
                          .kw("metadata"_name, vr::MethodCall(self, "_build_fact_metadata"_name).arg(fact)())());
    for (nb::handle episode : episodes)
        chunks.append(vr::Call(imports.Chunk.get())
                          .kw("id"_name, episode.attr("uuid"_name))
                          .kw("content"_name, episode.attr("content"_name))
                          .kw("metadata"_name, vr::MethodCall(self, "_build_episode_metadata"_name).arg(episode)())());
    return chunks;
}

// "valid_at" and "invalid_at" as ISO 8601 texts, only when the record has the field and it is set.
void add_time(nb::dict metadata, nb::handle record, nb::handle name) {
    nb::object value = attribute_if_present(record, name);
    // A missing field and a None value are both left out; a set one must have `isoformat`, as a
    // datetime does.
    if (value && !value.is_none()) metadata[name] = value.attr("isoformat"_name)();
}

constexpr const char *build_fact_metadata_signature = "(self, fact)";
// uuid, name and both node uuids are read directly, so a fact lacking one raises AttributeError;
// only the two time fields are optional.
nb::object build_fact_metadata(nb::handle, nb::handle fact) {
    nb::dict metadata;
    metadata["type"_name] = "fact";
    metadata["uuid"_name] = fact.attr("uuid"_name);
    metadata["name"_name] = fact.attr("name"_name);
    metadata["source_node_uuid"_name] = fact.attr("source_node_uuid"_name);
    metadata["target_node_uuid"_name] = fact.attr("target_node_uuid"_name);
    add_time(metadata, fact, "valid_at"_name);
    add_time(metadata, fact, "invalid_at"_name);
    return metadata;
}

constexpr const char *build_episode_metadata_signature = "(self, episode)";
nb::object build_episode_metadata(nb::handle, nb::handle episode) {
    nb::dict metadata;
    metadata["type"_name] = "episode";
    metadata["uuid"_name] = episode.attr("uuid"_name);
    metadata["name"_name] = episode.attr("name"_name);
    // The test is for the field, not its value: a `source` of None becomes the text "None".
    nb::object source = attribute_if_present(episode, "source"_name);
    metadata["source"_name] = source ? nb::object(nb::str(source)) : nb::none();
    nb::object description = attribute_if_present(episode, "source_description"_name);
    // A missing description or group_id becomes None; a present one is kept as it is, not turned
    // into text as source is.
    metadata["source_description"_name] = description ? description : nb::none();
    nb::object group_id = attribute_if_present(episode, "group_id"_name);
    metadata["group_id"_name] = group_id ? group_id : nb::none();
    // Episodes carry only valid_at; no invalid_at is looked for.
    add_time(metadata, episode, "valid_at"_name);
    return metadata;
}

constexpr const char *convert_to_strings_signature = "(self, facts, episodes)";
nb::object convert_to_strings(nb::handle, nb::handle facts, nb::handle episodes) {
    nb::list texts;
    // Same order as the chunk form: fact texts first, then episode contents.
    for (nb::handle fact : facts) texts.append(fact.attr("fact"_name));
    for (nb::handle episode : episodes) texts.append(episode.attr("content"_name));
    return texts;
}

// The header, one line feed, then the items parted by `separator`; null when there are no items.
nb::object section(nb::handle items, nb::handle field, nb::handle header, nb::handle separator) {
    nb::list texts;
    for (nb::handle item : items) texts.append(item.attr(field));
    // No items means a null object, which the caller's `if` skips, so no header appears on its
    // own.
    if (nb::len(texts) == 0) return {};
    // Header H, separator ', ' and texts ['a', 'b'] give H, a line feed, then 'a, b'.
    return nb::str("{}\n{}").format(header, separator.attr("join"_name)(texts));
}

constexpr const char *convert_to_string_signature = "(self, facts, episodes)";
nb::object convert_to_string(nb::handle, nb::handle facts, nb::handle episodes) {
    nb::object separators = imports.GraphitiRetrieverSeparators.get();
    nb::list sections;
    if (nb::object text = section(facts, "fact"_name, separators.attr("FACTS"_name), separators.attr("FACT"_name)))
        sections.append(text);
    if (nb::object text =
            section(episodes, "content"_name, separators.attr("EPISODES"_name), separators.attr("EPISODE"_name)))
        sections.append(text);
    // Sections are joined by SECTION: with only episodes the result is the episodes section alone,
    // and with neither it is the empty text.
    return separators.attr("SECTION"_name).attr("join"_name)(sections);
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.graph_retriever.graphiti_graph_rag_retriever") {
    vr::set_doc(m, "The Graphiti graph retriever.");
    imports.bind(m);

    // Each step is a method called through self, so a subclass can replace one step, such as a
    // converter or a metadata builder, and keep the rest.
    nb::object retriever =
        vr::ClassBuilder(m, "GraphitiGraphRAGRetriever")
            .base(imports.BaseGraphRAGRetriever.get())
            .doc("Answers questions from a Graphiti store: its facts and, with `include_episodes`, the episodes "
                 "a BM25 search finds, as chunks, texts or one sectioned text.")
            .method("__init__", init_signature, init, nullptr,
                    {vr::Default{"ReturnType.CHUNKS", imports.ReturnType.get().attr("CHUNKS"_name)}})
            .method("retrieve", retrieve_signature, retrieve,
                    "Facts (then episodes) for one question; `retrieval_params` may set \"num_results\", "
                    "\"num_facts\" and \"num_episodes\", the keyword `return_type` the shape.")
            .method("_search_episodes", search_episodes_signature, search_episodes,
                    "The episodes a BM25 search finds, at most `num_episodes` of them.")
            .method("_convert_to_chunks", convert_to_chunks_signature, convert_to_chunks,
                    "Fact chunks, then episode chunks, with graph metadata.")
            .method("_build_fact_metadata", build_fact_metadata_signature, build_fact_metadata,
                    "The metadata of a fact chunk.")
            .method("_build_episode_metadata", build_episode_metadata_signature, build_episode_metadata,
                    "The metadata of an episode chunk.")
            .method("_convert_to_strings", convert_to_strings_signature, convert_to_strings,
                    "The fact texts, then the episode contents.")
            .method("_convert_to_string", convert_to_string_signature, convert_to_string,
                    "One text: the facts section, then the episodes section.")
            .build();
    // Set before the class is exposed; `init` reads it to start `super()`, so no instance can be
    // built before this runs.
    GraphitiGraphRAGRetriever.set(retriever);
    m.attr("GraphitiGraphRAGRetriever") = retriever;
}
