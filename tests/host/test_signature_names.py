"""The build step that holds every C++ parameter list to its signature text's names.

Each case is a small C++ file read with the flags the build compiles the library with and the bridge's real headers
(precompiled once); most run twice, with the parameters in the text's order and with two of them swapped.
"""
import importlib.util
import json
import shlex
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import vorn_retrieval_testing

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(vorn_retrieval_testing.__file__).resolve().parents[1]  # the build folder holding the package
spec = importlib.util.spec_from_file_location("check_signatures", ROOT / "scripts" / "check-signatures.py")
check_signatures = importlib.util.module_from_spec(spec)
sys.modules[spec.name] = check_signatures
spec.loader.exec_module(check_signatures)

PRELUDE = """
#include <memory>
#include <string_view>
#include "host/klass.hpp"
#include "host/method.hpp"
namespace nb = nanobind;
namespace vr = vorn::host;
"""
TEXT = "(self, url, password=None, username=None)"
# The parameters in the text's order, and with the credentials swapped: the fault that sent the password as the
# login. Where a case has a second function that a careless reading would check instead, it gets the other list.
HONEST = "nb::handle self, nb::handle url, nb::handle password, nb::handle username"
SWAPPED = "nb::handle self, nb::handle url, nb::handle username, nb::handle password"
SWAPPED_SHOWN = "(self, url, username, password)"
DEFINE = 'void define(nb::module_ &m) { vr::ClassBuilder(m, "TEIReranker").method("__init__", init_signature, init); }'
PLAIN = f"""
constexpr const char *init_signature = "{TEXT}";
nb::object init(PARAMS) {{ return nb::none(); }}
"""


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """A library module's compile command, and the bridge's headers precompiled with it for libclang (which reads
    `prelude.hpp.pch` for `-include prelude.hpp`; the compiler's preprocessor reads the header)."""
    database = check_signatures.load_database(BUILD)
    entry = database[ROOT / "src/vorn_retrieval/utils/sql_utils.cpp"][0]
    folder = tmp_path_factory.mktemp("prelude")
    (folder / "prelude.hpp").write_text(PRELUDE)
    arguments = check_signatures.clang_arguments(entry) + ["-x", "c++-header"]
    unit = check_signatures.cindex.Index.create().parse(
        str(folder / "prelude.hpp"), args=arguments,
        options=check_signatures.cindex.TranslationUnit.PARSE_DETAILED_PROCESSING_RECORD)
    assert not [d for d in unit.diagnostics if d.severity >= 3], [str(d) for d in unit.diagnostics]
    unit.save(str(folder / "prelude.hpp.pch"))
    return entry, folder


@pytest.fixture
def check(tmp_path, reference, capsys):
    """Checks a file (and its headers) as the build checks a source; returns the exit status and the report."""
    entry, prelude = reference

    def run(files: dict[str, str], root: str = ".", variants: list[list[str]] = ([],)) -> tuple[int, str]:
        """`root`: the case's source folder, below its folder; `variants`: extra flags of each compile command of
        the first file (one command by default)."""
        for name, text in files.items():
            (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / name).write_text(textwrap.dedent(text))
        source = tmp_path / next(iter(files))
        words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        words = [str(source) if word == entry["file"] else word for word in words]
        # The prelude's folder is an include folder, as a library's is: its files are not the case's.
        words[1:1] = ["-I", str(prelude), "-include", str(prelude / "prelude.hpp"), "-I", str(tmp_path / root)]
        commands = [{"directory": entry["directory"], "file": str(source), "arguments": words[:1] + flags + words[1:]}
                    for flags in variants]
        (tmp_path / "compile_commands.json").write_text(json.dumps(commands))
        status = check_signatures.main(["-p", str(tmp_path), "--root", str(tmp_path / root), "-j", "1", str(source)])
        return status, capsys.readouterr().err

    return run


def form(name, module, header="", params=lambda text: text, shown=SWAPPED_SHOWN):
    """A case: its file (PARAMS for the list handed over, DECOY for a second function's), a header, how the lists
    are written, and the C++ list the report shows when the names are swapped."""
    return pytest.param(module, header, params, shown, id=name)


# Forms a reading by regular expressions let bind the wrong names: the check must see what the compiler sees.
MISREAD = [
    form("parenthesized-constant", f"""
        #include "family.hpp"
        constexpr const char *init_signature("{TEXT}");
        nb::object init(PARAMS) {{ return nb::none(); }}
        {DEFINE}
        """, 'namespace other { constexpr const char *init_signature = "(self, url, username=None, password=None)"; }'),
    form("defined-constant", f"""
        #define init_signature "{TEXT}"
        nb::object init(PARAMS) {{ return nb::none(); }}
        {DEFINE}
        """),
    form("builder-pointer", PLAIN + """
        void define(nb::module_ &m) {
            vr::ClassBuilder builder(m, "TEIReranker");
            vr::ClassBuilder *b = &builder;
            b->method("__init__", init_signature, init);
        }
        """),
    form("builder-unique-ptr", PLAIN + """
        void define(nb::module_ &m) {
            auto b = std::make_unique<vr::ClassBuilder>(m, "TEIReranker");
            b->method("__init__", init_signature, init);
        }
        """),
    form("family-text-with-local-body", f"""
        #include "family.hpp"
        nb::object init(PARAMS) {{ return nb::none(); }}
        void define(nb::module_ &m) {{ vr::ClassBuilder(m, "T").method("__init__", family::init_signature, init); }}
        """, f"""
        namespace family {{
        constexpr const char *init_signature = "{TEXT}";
        inline nb::object init(DECOY) {{ return nb::none(); }}
        }}
        """),
    form("qualified-body-from-header", f"""
        #include "family.hpp"
        constexpr const char *init_signature = "{TEXT}";
        nb::object init(DECOY) {{ return nb::none(); }}
        void define(nb::module_ &m) {{ vr::ClassBuilder(m, "T").method("__init__", init_signature, helpers::init); }}
        """, "namespace helpers { inline nb::object init(PARAMS) { return nb::none(); } }"),
    form("alias-of-shared-body", f"""
        #include "family.hpp"
        nb::object build(DECOY) {{ return nb::none(); }}
        constexpr const char *init_signature = "{TEXT}";
        constexpr auto init = shared::build;
        {DEFINE}
        """, "namespace shared { inline nb::object build(PARAMS) { return nb::none(); } }"),
    form("macro-parameter-list", f"""
        #define INIT_PARAMETERS PARAMS
        constexpr const char *init_signature = "{TEXT}";
        nb::object init(INIT_PARAMETERS) {{ return nb::none(); }}
        {DEFINE}
        """),
    form("macro-renaming-the-function", f"""
        constexpr const char *init_signature = "{TEXT}";
        nb::object init(DECOY) {{ return nb::none(); }}
        nb::object renamed(PARAMS) {{ return nb::none(); }}
        #define init renamed
        {DEFINE}
        """),
]

# Honest forms a reading by regular expressions refused or could not see; each is checked like any other.
HONEST_FORMS = [
    form("trailing-return-type", f"""
        constexpr const char *init_signature = "{TEXT}";
        auto init(PARAMS) -> nb::object {{ return nb::none(); }}
        {DEFINE}
        """),
    form("noexcept-true", f"""
        constexpr const char *init_signature = "{TEXT}";
        nb::object init(PARAMS) noexcept(true) {{ return nb::none(); }}
        {DEFINE}
        """),
    form("function-try-block", f"""
        constexpr const char *init_signature = "{TEXT}";
        nb::object init(PARAMS) try {{ return nb::none(); }} catch (nb::python_error &) {{ throw; }}
        {DEFINE}
        """),
    form("declaration-then-definition", f"""
        constexpr const char *init_signature = "{TEXT}";
        nb::object init(PARAMS);
        {DEFINE}
        nb::object init(PARAMS) {{ return nb::none(); }}
        """),
    form("alias-of-address", f"""
        nb::object impl(PARAMS) {{ return nb::none(); }}
        constexpr const char *init_signature = "{TEXT}";
        constexpr auto init = &impl;
        {DEFINE}
        """),
    form("lambda-alias", f"""
        constexpr const char *init_signature = "{TEXT}";
        constexpr auto init = [](PARAMS) -> nb::object {{ return nb::none(); }};
        void define(nb::module_ &m) {{ vr::ClassBuilder(m, "T").method("__init__", init_signature, +init); }}
        """),
    form("lambda-pointer-alias", f"""
        constexpr const char *init_signature = "{TEXT}";
        constexpr auto init = +[](PARAMS) -> nb::object {{ return nb::none(); }};
        {DEFINE}
        """),
    form("two-namespaces", f"""
        namespace first {{
        constexpr const char *init_signature = "{TEXT}";
        nb::object init(PARAMS) {{ return nb::none(); }}
        }}  // namespace first
        namespace second {{
        constexpr const char *init_signature = "(self, url, username=None, password=None)";
        nb::object init(DECOY) {{ return nb::none(); }}
        }}  // namespace second
        void define(nb::module_ &m) {{
            vr::ClassBuilder(m, "T")
                .method("__init__", first::init_signature, first::init)
                .method("login", second::init_signature, second::init);
        }}
        """),
    form("overload-picked-by-static-cast", f"""
        constexpr const char *init_signature = "{TEXT}";
        nb::object init(PARAMS) {{ return nb::none(); }}
        nb::object init(nb::handle self, nb::handle url) {{ return nb::none(); }}
        using Init = nb::object (*)(nb::handle, nb::handle, nb::handle, nb::handle);
        void define(nb::module_ &m) {{
            vr::ClassBuilder(m, "T").method("__init__", init_signature, static_cast<Init>(init));
        }}
        """),
    # An unnamed `const T` parameter (it cannot be read) was read as a parameter named `T`.
    form("unnamed-const-parameter", """
        using Handle = nb::handle;
        """ + PLAIN + DEFINE, params=lambda params: params.replace("nb::handle self", "const Handle"),
        shown="(<unnamed>, url, username, password)"),
    # Texts and bodies written any way the compiler reads them.
    form("template-specialization-alias", f"""
        #include "family.hpp"
        constexpr const char *init_signature = "{TEXT}";
        constexpr auto init = family::capability_init<1>;
        {DEFINE}
        """, """
        namespace family { template <int Capability> nb::object capability_init(PARAMS) { return nb::none(); } }
        namespace legacy { inline nb::object capability_init(DECOY) { return nb::none(); } }
        """),
    form("copied-text", f"""
        constexpr const char *connect_signature = "{TEXT}";
        constexpr const char *init_signature = connect_signature;
        nb::object init(PARAMS) {{ return nb::none(); }}
        {DEFINE}
        """),
    form("literal-handed", """
        nb::object init(PARAMS) { return nb::none(); }
        void define(nb::module_ &m) {
            vr::def_function(m, "init", "(self, url, password=None, username=None)", init);
        }
        """),
    form("array-raw-and-split-texts", """
        constexpr char init_signature[] = "(self, url, password=None, username=None)";
        constexpr const char *raw_signature = R"((self, url, password=None, username=None))";
        constexpr const char *split_signature = "(self, url, " "password=None, username=None)";
        nb::object init(PARAMS) { return nb::none(); }
        void define(nb::module_ &m) {
            vr::def_function(m, "a", init_signature, init);
            vr::def_function(m, "b", raw_signature, init);
            vr::def_function(m, "c", split_signature, init);
        }
        """),
    form("string-view-text", f"""
        constexpr std::string_view init_signature{{"{TEXT}"}};
        nb::object init(PARAMS) {{ return nb::none(); }}
        nb::object define() {{ return vr::make_function("init", "init", "m", init_signature, init); }}
        """),
    form("body-by-address-and-conversion", f"""
        constexpr const char *init_signature = "{TEXT}";
        nb::object init(PARAMS) {{ return nb::none(); }}
        void define(nb::module_ &m) {{
            vr::def_function(m, "a", init_signature, &init);
            vr::def_function(m, "b", init_signature, vr::Body(init));
        }}
        """),
    form("coroutine-body", f"""
        constexpr const char *init_signature = "{TEXT}";
        vr::Task<nb::object> init(PARAMS) {{ co_return nb::none(); }}
        {DEFINE}
        """),
    form("static-member-body", f"""
        constexpr const char *init_signature = "{TEXT}";
        namespace {{
        struct Steps {{
            static nb::object init(PARAMS) {{ return nb::none(); }}
        }};
        }}  // namespace
        void define(nb::module_ &m) {{ vr::def_function(m, "init", init_signature, Steps::init); }}
        """),
    form("maker-through-using-and-macro", PLAIN + """
        #define ADD_METHOD(builder, name, text, body) (builder).method(name, text, body)
        using vr::def_function;
        void define(nb::module_ &m) {
            def_function(m, "init", init_signature, init);
            ADD_METHOD(vr::ClassBuilder(m, "T"), "__init__", init_signature, init);
        }
        """),
    # A maker of the module's own (it takes a Body and its `signature`): it may hand them on; its calls are checked.
    form("maker-of-our-own", PLAIN + """
        void add(vr::ClassBuilder &builder, const char *name, const char *const signature, const vr::Body body) {
            builder.method(name, signature, body);
        }
        void define(nb::module_ &m) {
            vr::ClassBuilder builder(m, "T");
            add(builder, "__init__", init_signature, init);
        }
        """),
    # ... and one that is an object: its operator() counts the object as an argument.
    form("maker-called-as-an-object", PLAIN + """
        void define(nb::module_ &m) {
            vr::ClassBuilder builder(m, "T");
            auto add = [&](const char *const signature, const vr::Body body) { builder.method("x", signature, body); };
            add(init_signature, init);
        }
        """),
    form("maker-named-in-parentheses", PLAIN + """
        void define(nb::module_ &m) { (vr::def_function)(m, "init", init_signature, init); }
        """),
    form("reference-alias", f"""
        nb::object impl(PARAMS) {{ return nb::none(); }}
        constexpr const char *init_signature = "{TEXT}";
        constexpr auto &init = impl;
        {DEFINE}
        """),
    form("text-declared-above-defined-below", f"""
        extern const char *const init_signature;
        nb::object init(PARAMS) {{ return nb::none(); }}
        {DEFINE}
        const char *const init_signature = "{TEXT}";
        """),
    form("string-view-literal", f"""
        using namespace std::literals;
        constexpr auto init_signature = "{TEXT}"sv;
        nb::object init(PARAMS) {{ return nb::none(); }}
        nb::object define() {{ return vr::make_function("init", "init", "m", init_signature, init); }}
        """),
    # Conditions the build's compiler and libclang decide alike, and text that only looks like a directive; the
    # header's guard is not the whole file, so it is read twice and skipped whole the second time.
    form("conditions-read-alike", f"""
        #include "family.hpp"
        #include "family.hpp"
        #ifndef INIT_PARAMETERS
        #define INIT_PARAMETERS PARAMS
        #endif
        #if 0
        nb::object init(DECOY);
        #endif
        constexpr const char *note = R"(
        #define init other
        )";
        /*
        #else
        */
        constexpr const char *init_signature = "{TEXT}";
        nb::object init(INIT_PARAMETERS) {{ return nb::none(); }}
        {DEFINE}
        """, """
        namespace family {}
        #ifndef FAMILY_HPP
        #define FAMILY_HPP
        namespace family { inline int guarded; }
        #endif
        """),
]


@pytest.mark.parametrize("module, header, params, shown", MISREAD + HONEST_FORMS)
def test_names_are_those_the_compiler_sees(check, module, header, params, shown):
    def files(handed, other):
        text = module.replace("PARAMS", params(handed)).replace("DECOY", params(other))
        found = {"module.cpp": text}
        if header:
            found["family.hpp"] = header.replace("PARAMS", params(handed)).replace("DECOY", params(other))
        return found

    status, report = check(files(HONEST, SWAPPED))
    assert (status, report) == (0, "")

    status, report = check(files(SWAPPED, HONEST))
    assert status == 1 and TEXT in report and shown in report, report


@pytest.mark.parametrize(
    "text, params, accepted",
    [
        ("(self, /, query, *args, top_k=None, **kwargs)",
         "nb::handle, nb::handle query, nb::tuple args, nb::handle top_k, nb::dict kwargs", True),
        ("(default, type, *, key='a, b')", "nb::handle default_, nb::handle type_, nb::handle key", True),
        ("(self, query, **kwargs)", "nb::handle self, nb::handle query, nb::dict options", False),
        ("(self, query, top_k=None)", "nb::handle self, nb::handle query", False),
        ("(self, query)", "nb::handle self, nb::handle query, nb::handle top_k", False),
        ("()", "", True),
    ],
    ids=["positional-only-and-variadic", "reserved-names", "renamed-kwargs",
         "parameter-missing", "parameter-extra", "no-parameters"],
)
def test_names_as_the_text_has_them(check, text, params, accepted):
    status, report = check({"module.cpp": f"""
        constexpr const char *run_signature = "{text}";
        nb::object run({params}) {{ return nb::none(); }}
        void define(nb::module_ &m) {{ vr::def_function(m, "run", run_signature, run); }}
        """})
    assert status == (0 if accepted else 1), report
    if not accepted:
        assert text in report and "C++ parameters (" in report


# What the check cannot hold to a text fails, with either order of names.
@pytest.mark.parametrize(
    "source, message",
    [
        pytest.param("""
            const char *init_signature = "(self, url, password=None, username=None)";
            nb::object init(PARAMS) { return nb::none(); }
            """ + DEFINE, "init_signature (", id="text-not-constant"),
        pytest.param("""
            constexpr const char *init_signature = "((self, url, password=None, username=None)" + 1;
            nb::object init(PARAMS) { return nb::none(); }
            """ + DEFINE, "not a compile-time constant text", id="text-computed"),
        pytest.param("""
            constexpr const char *init_signature = "self, url, password, username";
            nb::object init(PARAMS) { return nb::none(); }
            """ + DEFINE, "is not a parameter list", id="text-not-a-parameter-list"),
        # The bridge names these parameters 'password: str' and '\tusername': no keyword reaches them.
        pytest.param("""
            constexpr const char *init_signature = "(self, url, password: str = None, username=None)";
            nb::object init(PARAMS) { return nb::none(); }
            """ + DEFINE, "reads 'password: str' as the name", id="text-with-an-annotation"),
        pytest.param("""
            constexpr const char *init_signature = "(self, url, password=None,\tusername=None)";
            nb::object init(PARAMS) { return nb::none(); }
            """ + DEFINE, "reads '\\tusername' as the name", id="text-with-a-tab"),
        pytest.param(PLAIN.replace("init(", "impl(") + """
            nb::object (*init)(nb::handle, nb::handle, nb::handle, nb::handle) = impl;
            """ + DEFINE, "is not a constant, so it may change", id="body-not-constant"),
        pytest.param(PLAIN.replace("init(", "impl(") + """
            nb::object other(PARAMS) { return nb::none(); }
            constexpr bool fast = true;
            constexpr auto init = fast ? &impl : &other;
            """ + DEFINE, "does not resolve to one function", id="body-chosen-by-a-condition"),
        pytest.param(PLAIN.replace("init(", "impl(") + """
            nb::object three(nb::handle self, nb::handle url, nb::handle password) { return nb::none(); }
            using Init = nb::object (*)(nb::handle, nb::handle, nb::handle, nb::handle);
            void define(nb::module_ &m) {
                vr::def_function(m, "a", init_signature, reinterpret_cast<Init>(&three));
                vr::def_function(m, "b", init_signature, (Init)&three);
            }
            """, "a cast gives three a type that is not its own", id="body-cast-to-another-type"),
        pytest.param("""
            constexpr const char *init_signature = "(self, url, password=None, username=None)";
            nb::object init(PARAMS);
            """ + DEFINE, "its definition is not in this file", id="body-never-defined"),
        pytest.param(PLAIN + """
            void define(nb::module_ &m) {
                auto make = &vr::make_function;
                make("init", "init", "m", init_signature, init, nullptr, {});
            }
            """, "make_function is taken as a value", id="maker-by-address"),
        pytest.param(PLAIN + """
            void define(nb::module_ &m) {
                auto add = &vr::ClassBuilder::method;
                (vr::ClassBuilder(m, "T").*add)("__init__", init_signature, init, nullptr, {});
            }
            """, "method is taken as a value", id="method-by-address"),
        pytest.param(PLAIN + """
            void add(vr::ClassBuilder &builder, const char *text, vr::Body body) { builder.method("x", text, body); }
            void define(nb::module_ &m) {
                vr::ClassBuilder builder(m, "T");
                add(builder, init_signature, init);
            }
            """, "only a maker", id="forwarded-by-a-function-that-is-no-maker"),
        pytest.param(PLAIN + """
            void add(vr::ClassBuilder &builder, const char *signature, vr::Body body) {
                builder.method("x", signature, init);
            }
            """, "only a maker", id="forwarded-text-with-another-body"),
        pytest.param(PLAIN + """
            template <class Builder> void add(Builder &builder) { builder.method("x", init_signature, init); }
            """, "depends on a template parameter", id="maker-called-in-a-template"),
        pytest.param(PLAIN + """
            template <class Body> void add(vr::ClassBuilder &builder, Body body) {
                builder.method("x", init_signature, body);
            }
            """, "only a maker", id="body-from-a-template-parameter"),
        pytest.param("""
            constexpr const char *init_signature = "(self, url, password=None, username=None)";
            nb::object init(nb::handle self, nb::handle url, nb::handle username, nb::handle password);
            """ + DEFINE + """
            nb::object init(nb::handle self, nb::handle url, nb::handle password, nb::handle username) {
                return nb::none();
            }
            """, "declared at", id="declaration-and-definition-disagree"),
        pytest.param("""
            constexpr const char *init_signature = "(self, url, password=None, username=None)";
            nb::object init(nb::handle self, nb::handle url, nb::handle password, nb::handle username = {}) {
                return nb::none();
            }
            """ + DEFINE, "a C++ default value", id="cpp-default-value"),
        pytest.param("""
            nb::object init(PARAMS) { return nb::none(); }
            void define(nb::module_ &m) { vr::def_function(m, "init", other::init_signature, init); }
            """, "does not compile", id="does-not-compile"),
        # Another source may define the same inline function (or class member, or template) with other names; the
        # link keeps one of the two for both sources, while each source's check saw its own.
        pytest.param("""
            constexpr const char *init_signature = "(self, url, password=None, username=None)";
            namespace family { inline nb::object init(PARAMS) { return nb::none(); } }
            void define(nb::module_ &m) { vr::def_function(m, "init", init_signature, family::init); }
            """, "the link keeps one of them", id="inline-body-another-source-may-define"),
        pytest.param("""
            constexpr const char *init_signature = "(self, url, password=None, username=None)";
            struct Steps { static nb::object init(PARAMS) { return nb::none(); } };
            void define(nb::module_ &m) { vr::def_function(m, "init", init_signature, Steps::init); }
            """, "the link keeps one of them", id="member-body-another-source-may-define"),
        pytest.param("""
            constexpr const char *init_signature = "(self, url, password=None, username=None)";
            template <int Capability> nb::object build(PARAMS) { return nb::none(); }
            constexpr auto init = build<1>;
            """ + DEFINE, "the link keeps one of them", id="template-body-another-source-may-define"),
        pytest.param(PLAIN + """
            void add(vr::ClassBuilder &builder, const char *signature, const vr::Body body) {
                signature = "(self, url, username=None, password=None)";
                builder.method("x", signature, body);
            }
            """, "hands on its signature, which it could change first", id="maker-changes-what-it-hands-on"),
        # The text names four parameters, the template four, and the bridge counts four: `username` would land in
        # the pack named `password`, whose parameters all carry that name.
        pytest.param("""
            constexpr const char *init_signature = "(self, url, password=None, username=None)";
            template <class... Password, class... Username>
            nb::object impl(nb::handle self, nb::handle url, Password... password, Username... username) {
                return nb::none();
            }
            constexpr auto init = impl<nb::handle, nb::handle>;
            """ + DEFINE, "C++ parameters (self, url, password, password)", id="body-with-parameter-packs"),
        # The build compiles with gcc, which the check's libclang is not: a condition on the compiler hands the
        # build other code than the check reads.
        pytest.param("""
            constexpr const char *init_signature = "(self, url, password=None, username=None)";
            #ifdef __clang__
            nb::object init(PARAMS) { return nb::none(); }
            #else
            nb::object init(nb::handle self, nb::handle url, nb::handle username, nb::handle password) {
                return nb::none();
            }
            #endif
            """ + DEFINE, "a condition on the compiler", id="body-chosen-by-the-compiler"),
        pytest.param("""
            constexpr const char *init_signature = "(self, url, password=None, username=None)";
            nb::object init(nb::handle self, nb::handle url,
            #if __GNUC__ >= 12
                            nb::handle username, nb::handle password
            #else
                            nb::handle password, nb::handle username
            #endif
            ) { return nb::none(); }
            """ + DEFINE, "c++ compiles this line and the check's reading (libclang) skips it",
            id="parameters-chosen-by-the-compiler-version"),
        pytest.param("""
            #if defined(__clang__)
            constexpr const char *init_signature = "(self, url, password=None, username=None)";
            #else
            constexpr const char *init_signature = "(self, url, username=None, password=None)";
            #endif
            nb::object init(PARAMS) { return nb::none(); }
            """ + DEFINE, "a condition on the compiler", id="text-chosen-by-the-compiler"),
        pytest.param(PLAIN.replace("init(", "checked_init(") + """
            nb::object init(nb::handle self, nb::handle url, nb::handle username, nb::handle password) {
                return nb::none();
            }
            #ifdef __clang__
            #define init checked_init
            #endif
            """ + DEFINE, "c++ skips this line and the check's reading (libclang) compiles it",
            id="function-renamed-for-one-compiler"),
    ],
)
@pytest.mark.parametrize("params", [HONEST, SWAPPED], ids=["honest", "swapped"])
def test_what_cannot_be_held_to_a_text_fails(check, source, message, params):
    status, report = check({"module.cpp": source.replace("PARAMS", params)})
    assert status == 1 and message in report, report


UNCHECKED_CALL = PLAIN.replace("PARAMS", SWAPPED) + """
void define(nb::module_ &m) { vr::def_function(m, "init", init_signature, init); }  // unchecked signature
"""


@pytest.mark.parametrize(
    "files, accepted",
    [
        pytest.param({"vorn_retrieval_testing/module.cpp": UNCHECKED_CALL}, True, id="in-the-test-extension"),
        pytest.param({"vorn_retrieval/module.cpp": UNCHECKED_CALL}, False, id="in-the-library"),
        pytest.param({"vorn_retrieval/vorn_retrieval_testing/module.cpp": UNCHECKED_CALL}, False,
                     id="in-a-library-folder-of-that-name"),
        pytest.param({"vorn_retrieval/module.cpp": '#include "vorn_retrieval_testing/helpers.hpp"\n',
                      "vorn_retrieval_testing/helpers.hpp": UNCHECKED_CALL}, False,
                     id="in-a-test-header-the-library-includes"),
    ],
)
def test_only_the_bridge_tests_leave_a_call_to_the_bridge(check, files, accepted):
    status, report = check(files)
    assert status == (0 if accepted else 1), report


@pytest.mark.parametrize("params, accepted", [(HONEST, True), (SWAPPED, False)], ids=["honest", "swapped"])
def test_a_call_outside_the_source_folder_is_checked(check, params, accepted):
    # A helper below the repository that no include folder holds is the project's, wherever it lies.
    status, report = check({"src/module.cpp": '#include "../tools/helpers.hpp"\n',
                            "tools/helpers.hpp": PLAIN.replace("PARAMS", params) + DEFINE}, root="src")
    assert (status, SWAPPED_SHOWN in report) == ((0, False) if accepted else (1, True)), report


def test_a_header_only_the_compiler_reads_fails(check):
    status, report = check({"module.cpp": """
        #ifndef __clang__
        #include "family.hpp"
        #endif
        """ + PLAIN.replace("PARAMS", HONEST) + DEFINE, "family.hpp": "#define init_signature other_signature\n"})
    assert status == 1 and "family.hpp: c++ reads this file and the check's reading (libclang) does not" in report, \
        report


def test_each_compile_command_of_a_file_is_read(check):
    # A source in both extensions is compiled twice, with other definitions: each reading is checked.
    files = {"module.cpp": """
        #if VARIANT == 1
        """ + PLAIN.replace("PARAMS", HONEST) + """
        #else
        """ + PLAIN.replace("PARAMS", SWAPPED) + """
        #endif
        """ + DEFINE}
    assert check(files, variants=[["-DVARIANT=1"], ["-DVARIANT=1", "-g"]]) == (0, "")  # -g, as a debug build has
    status, report = check(files, variants=[["-DVARIANT=1"], ["-DVARIANT=2"]])
    assert status == 1 and SWAPPED_SHOWN in report, report


def test_a_reconfigure_rewrites_only_the_commands_that_changed(tmp_path):
    # The build checks a source again when its own commands change, not when compile_commands.json is rewritten.
    sources = [ROOT / "src/vorn_retrieval/utils/sql_utils.cpp", ROOT / "src/vorn_retrieval/utils/dict_utils.cpp"]

    def split(*flags):
        commands = [{"directory": str(tmp_path), "file": str(source), "arguments": ["c++", flag, "-c", str(source)]}
                    for source, flag in zip(sources, flags)]
        (tmp_path / "compile_commands.json").write_text(json.dumps(commands))
        assert check_signatures.main(["-p", str(tmp_path), "--split", str(tmp_path / "split")]) == 0
        written = [tmp_path / "split" / f"{source.relative_to(ROOT)}.commands" for source in sources]
        return [(path.read_text(), path.stat().st_mtime_ns) for path in written]

    first, second = split("-DA", "-DA")
    assert split("-DA", "-DA") == [first, second]
    changed, unchanged = split("-DB", "-DA")
    assert unchanged == second and "-DB" in changed[0] and changed[1] != first[1]


def test_a_missing_compile_database_is_named(tmp_path):
    with pytest.raises(SystemExit, match="compile_commands.json does not exist"):
        check_signatures.main(["-p", str(tmp_path)])


def test_the_library_sources_pass():
    # The build the tests run against checked every source it compiled; this brings its check up to date.
    if "VORN_CHECK_SIGNATURES:BOOL=OFF" in (BUILD / "CMakeCache.txt").read_text():
        pytest.skip("this build folder leaves the check out; scripts/test.sh and CI run it")
    cmake = Path(sys.executable).with_name("cmake")
    built = subprocess.run([str(cmake), "--build", str(BUILD), "--target", "vorn_signatures"], capture_output=True,
                           text=True)
    assert built.returncode == 0, built.stdout + built.stderr


STORE = """
#include <memory>
#include <optional>
#include <vector>
#include "host/module.hpp"
#include "host/shared_store.hpp"
struct Store { std::vector<nb::object> records; };
"""


@pytest.mark.parametrize(
    "declaration, accepted",
    [
        # What exit() or a thread's end destroys after the interpreter is gone.
        pytest.param("nb::object cached;", False, id="object-in-a-namespace"),
        pytest.param("nb::object names[2];", False, id="array-of-objects"),
        pytest.param("void f() { static nb::str text; }", False, id="static-local-of-a-kin"),
        pytest.param("struct Kept { static inline std::vector<nb::object> kept; };", False, id="static-member"),
        pytest.param("void f() { thread_local std::optional<nb::dict> last; }", False, id="thread-local"),
        pytest.param("Store store;", False, id="struct-holding-them"),
        pytest.param("struct Derived : Store {}; Derived derived;", False, id="struct-deriving-from-one"),
        pytest.param("std::unique_ptr<Store> store;", False, id="owned-on-the-heap"),
        pytest.param("""
            struct Owner {
                PyObject *held = nullptr;
                void drop() { Py_CLEAR(held); }
                ~Owner() { drop(); }
            };
            static Owner owner;
            """, False, id="raw-reference-its-destructor-lets-go-of"),
        # What nothing destroys, and what holds none.
        pytest.param("vr::Leaked kept;", True, id="leaked-handle"),
        pytest.param("vr::SharedStore<Store> shared;", True, id="shared-store"),
        pytest.param("Store &store() { static Store *kept = new Store; return *kept; }", True, id="leaked-on-the-heap"),
        pytest.param("void f() { static nb::handle cached = nb::str(\"x\").release(); }", True, id="released-handle"),
        pytest.param("struct Borrowed { PyObject *item; }; thread_local Borrowed last;", True, id="borrowed-pointer"),
        pytest.param("void f() { nb::object local; thread_local bool busy = false; }", True, id="call-own-and-flag"),
    ],
)
def test_static_storage_owns_no_python_reference(check, declaration, accepted):
    status, report = check({"module.cpp": STORE + declaration})
    if accepted:
        assert (status, report) == (0, ""), report
    else:
        assert status == 1 and "storage and its type owns Python references" in report, report
        assert report.count("owns Python references") == 1, report
