# Types of the native module. tests/python/test_stubs.py (or scripts/stub-check) compares this
# file with the built module: a class, method or parameter added there must be added here.
import types
import uuid
from typing import Any, Literal, NoReturn, Protocol, Self, Sequence, TypedDict, final

import polars
import pyarrow

__version__: str

def version() -> str: ...
def composite_provenance_uuid(
    operation_uuid: str, event_kind: str, recorded_at_micros: int, actor_uuid: str | None = None
) -> str:
    """The provenance_uuid a composite provenance_events entry with these values receives."""
    ...
def _cli_execute(
    args: Sequence[str | bytes], *, stdout_is_terminal: bool = False
) -> tuple[int, bytes, bytes]:
    """Runs one command line in-process (the first element is the program-name slot):
    (exit code, standard output, standard error). An argument may be the bytes the operating
    system passed (`os.fsencode`), for paths that are not UTF-8. With `stdout_is_terminal`, a
    command whose result is a binary Arrow stream is refused (exit 2) before it runs."""
    ...

# A UUID argument given either as its canonical text or as a uuid.UUID.
_UuidLike = str | uuid.UUID

class _PropertySelector(TypedDict):
    """Selects the one node of `label` whose `property` equals `value`."""

    label: str
    property: str
    value: Any

# A node named by its UUID (text or uuid.UUID), its handle, or a label/property/value dict.
_NodeSelector = str | uuid.UUID | NodeHandle | _PropertySelector

class _ToArrow(Protocol):
    def to_arrow(self) -> pyarrow.Table: ...

class _DataFrameInterchange(Protocol):
    def __dataframe__(self, *args: Any, **kwargs: Any) -> Any: ...

# Bulk loads take a pyarrow table, a data frame (polars, pandas) or a list of row dicts.
_BulkData = pyarrow.Table | _ToArrow | _DataFrameInterchange | list[dict[str, Any]]

class _GraphRef(TypedDict):
    graph_uuid: str
    graph_kind: str
    role: str
    ordinal: int

class _EvidenceItemRequired(TypedDict):
    evidence_uuid: str
    source_uuid: str
    source_kind: str
    role: str

class _EvidenceItem(_EvidenceItemRequired, total=False):
    weight: float | None

# The report of the adjacency verbs; keys in alphabetical order.
class _AdjacencyReport(TypedDict):
    artifact_effective_generation: int | None
    artifact_fingerprint: str | None
    artifact_source_generation: int | None
    project_generation_uuid: str
    reason: str | None
    source_topology_fingerprint: str
    source_topology_generation: int
    state: Literal["current", "missing", "stale", "incompatible"]

# The report of `index` for a text index and of `inspect_text_index`.
class _TextIndexReport(TypedDict):
    project_generation_uuid: str
    properties: list[str]
    source_generation: int
    source_fingerprint: str
    artifact_generation: str | None
    artifact_source_generation: int | None
    artifact_source_fingerprint: str | None
    state: Literal["missing", "current", "stale", "incompatible"]
    reason: str | None

_WriteMode = Literal["single_writer", "queued_writer", "optimistic_multi_writer"]

@final
class CancellationToken:
    def __init__(self) -> None: ...
    def cancel(self) -> None: ...
    @property
    def is_cancelled(self) -> bool: ...

@final
class NodeHandle:
    @property
    def uuid(self) -> str: ...
    @property
    def label(self) -> str: ...

@final
class EdgeHandle:
    @property
    def uuid(self) -> str: ...
    @property
    def rel_type(self) -> str: ...

@final
class InvocationDescriptor:
    @property
    def verb(self) -> Literal["rank", "cluster", "similar", "paths", "analyze"]: ...
    @property
    def algorithm(self) -> str: ...
    @property
    def fingerprint(self) -> str: ...
    @property
    def projection_fingerprint(self) -> str: ...
    @property
    def canonical_bytes(self) -> bytes: ...

@final
class RecordedAlgorithmResult:
    @property
    def run_uuid(self) -> str: ...
    @property
    def result(self) -> pyarrow.Table: ...

@final
class KnotWright:
    def __init__(
        self,
        path: str | None = None,
        *,
        write_mode: _WriteMode = "single_writer",
        write_queue_capacity: int = 64,
        max_rebase_attempts: int = 3,
        memory_limit_bytes: int | None = None,
        keep_generations: int = 2,
    ) -> None: ...
    @property
    def path(self) -> str | None: ...
    @property
    def ontology_mode(self) -> Literal["exploratory", "advisory", "strict"]: ...
    def close(self) -> None:
        """Close the instance; later calls raise `LifecycleError`. Idempotent.

        When it returns, the engine's background work in the project directory is finished.
        While a call on another thread is using the instance, it raises `LifecycleError`
        instead: that call runs to its end, and the instance closes when it ends.
        """
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: types.TracebackType | None,
        /,
    ) -> Literal[False]: ...
    def clear(self) -> None: ...

    # Queries.
    def execute(self, query: str, params: dict[str, Any] | None = None) -> pyarrow.Table: ...
    def execute_polars(
        self, query: str, params: dict[str, Any] | None = None
    ) -> polars.DataFrame: ...
    def execute_stream(
        self, query: str, params: dict[str, Any] | None = None
    ) -> pyarrow.RecordBatchReader: ...
    def explain(self, query: str) -> str: ...

    # Construction and bulk loads; a bulk load answers its receipt table.
    def add_node(self, label: str, **props: Any) -> NodeHandle: ...
    def add_edge(
        self, src: NodeHandle, rel_type: str, dst: NodeHandle, **props: Any
    ) -> EdgeHandle: ...
    def add_nodes(
        self, label: str, data: _BulkData, *, operation_uuid: _UuidLike
    ) -> pyarrow.Table:
        """Load many nodes of `label` as one published generation; returns the receipt, a `pyarrow.Table` with one row per input row in input order (`row_ordinal`, and the node's UUID as `entity_uuid`).

        `data` is a `pyarrow.Table` or record batch (or an object with `__arrow_c_stream__` or `to_arrow()`), a polars or pandas DataFrame, or a list of dicts. Every column becomes a property but two: `label`, which may be left out and otherwise must hold `label` on every row (a null is refused), and `node_uuid`, UUIDv7 values (text or 16 bytes) naming the nodes, where a missing column or a null derives each node's UUID from the operation and its row. A pandas frame's index that is not a plain range (after `pandas.concat` or `sample`, or given as `index=`) is a column too, `__index_level_0__` when it has no name: `frame.reset_index(drop=True)` leaves it out.

        `operation_uuid` (a UUIDv7, as `uuid.UUID` or text) names the load: the same UUID with the same data again returns the first receipt and writes nothing; with other data it is refused.
        """
    def add_edges(
        self,
        rel_type: str,
        data: _BulkData,
        *,
        operation_uuid: _UuidLike,
        src: str = "src_id",
        dst: str = "dst_id",
    ) -> pyarrow.Table:
        """Load many relationships of `rel_type` as one published generation; returns the receipt, a `pyarrow.Table` with one row per input row in input order (`row_ordinal`, and the relationship's UUID as `entity_uuid`).

        `data` takes the forms `add_nodes` takes. The columns named by `src` and `dst` (by default `src_id` and `dst_id`; `source_uuid` and `target_uuid` serve as well) hold the UUIDs of the start and end nodes (text or 16 bytes, as `add_nodes` returned them). Every other column becomes a property but two: `rel_type`, which may be left out and otherwise must hold `rel_type` on every row (a null is refused), and `edge_uuid`, UUIDv7 values naming the relationships, where a missing column or a null derives each UUID from the operation and its row.

        `operation_uuid` (a UUIDv7, as `uuid.UUID` or text) names the load: the same UUID with the same data again returns the first receipt and writes nothing; with other data it is refused.
        """
    def publish_bulk_nodes(self, operation_uuid: _UuidLike, data: _BulkData) -> pyarrow.Table: ...
    def publish_bulk_edges(self, operation_uuid: _UuidLike, data: _BulkData) -> pyarrow.Table: ...
    def publish_composite_transaction(
        self,
        *,
        operation_uuid: str,
        graph_mutations: list[dict[str, Any]],
        knowledge: dict[str, list[dict[str, Any]]] | None = None,
        actor_uuid: str | None = None,
        contract_version: int = 1,
    ) -> pyarrow.Table: ...

    # Not built: each raises NotImplementedError, whose text says what to use instead.
    def begin(self) -> NoReturn:
        """Not built: raises `NotImplementedError`. Each `execute` call is its own transaction."""
    def commit(self) -> NoReturn:
        """Not built: raises `NotImplementedError`. Each `execute` call is committed when it returns."""
    def rollback(self) -> NoReturn:
        """Not built: raises `NotImplementedError`. An `execute` call that fails changes nothing."""
    def schema(self) -> NoReturn:
        """Not built: raises `NotImplementedError`. `MATCH (n) UNWIND labels(n) AS label UNWIND keys(n) AS key RETURN DISTINCT label, key` lists each label's property names."""
    def labels(self) -> NoReturn:
        """Not built: raises `NotImplementedError`. `MATCH (n) UNWIND labels(n) AS label RETURN DISTINCT label` lists the labels."""
    def relationship_types(self) -> NoReturn:
        """Not built: raises `NotImplementedError`. `MATCH ()-[r]->() RETURN DISTINCT type(r)` lists the types."""
    def node_count(self, label: str | None = None) -> NoReturn:
        """Not built: raises `NotImplementedError`. `MATCH (n) RETURN count(n)` (or `MATCH (n:Label) RETURN count(n)`) counts nodes."""

    # Analyst verbs.
    def rank(
        self,
        label: str,
        *,
        by: str,
        via: str | None = None,
        directed: bool = True,
        write_property: str | None = None,
    ) -> pyarrow.Table:
        """Score every node of `label` with the catalogued algorithm `by`; a `pyarrow.Table` of `node_uuid`, `score` and the label's properties. Without an ontology, a label's properties are those its nodes hold.

        `by` is one of:
            pagerank                 PageRank: the stationary visit share of a damped random walk
            betweenness              share of shortest paths through the node (exact, Brandes)
            closeness                inverse mean distance to the nodes the node reaches
            harmonic_closeness       sum of inverse distances to the nodes it reaches, over n - 1
            degree                   number of the node's relationships, over n - 1
            eigenvector              eigenvector centrality: high when the neighbours score high
            article_rank             PageRank damped by the source's degree
            hits_hub                 HITS hub score: points to good authorities (unit length)
            hits_authority           HITS authority score: pointed to by good hubs (unit length)
            celf                     influence spread of the CELF seed set (independent cascade)
            clustering_coefficient   local clustering coefficient: closed share of neighbour pairs
            triangles                number of triangles through the node
            k_core                   core number: the largest k whose k-core holds the node
            preferential_attachment  summed link score over unlinked nodes: product of degrees
            adamic_adar              summed link score: Adamic-Adar over common neighbours
            common_neighbors         summed link score: number of common neighbours
            resource_allocation      summed link score: resource allocation
            total_neighbors          summed link score: size of the neighbour union

        n is the number of nodes of `label`. With `directed=True` a node's relationships are its outgoing ones, with `directed=False` those in both directions. `eigenvector`, `article_rank` and the HITS scores iterate until they are within 1e-7 of their limit; one that does not get there within its rounds raises instead of answering. The HITS scores of a call form a vector of unit (Euclidean) length, where networkx's sum to 1: divide each by their sum to compare.

        With `write_property`, each score is also stored as that node property and published as one write, so a later `MATCH (n:Label) RETURN n.<write_property>` reads it; a property the label already holds as another kind is refused.
        """
    def prepare_rank_invocation(
        self, label: str, *, by: str, via: str | None = None, directed: bool = True
    ) -> InvocationDescriptor: ...
    def paths(
        self,
        source: _NodeSelector | None = None,
        target: _NodeSelector | None = None,
        *,
        by: str,
        via: str | None = None,
        directed: bool = True,
        k: int = 1,
        weight: str | None = None,
        capacity_property: str | None = None,
        cost_property: str | None = None,
        heuristic: str | None = None,
        walk_length: int | None = None,
        seed: int | None = None,
        terminal_uuids: Sequence[str] | None = None,
        prize_property: str | None = None,
    ) -> pyarrow.Table:
        """Answer the catalogued path, flow, cut, Steiner or walk algorithm `by` between the nodes `source` and `target` (each a node handle, a UUID text or a label/property/value dict); a `pyarrow.Table` whose columns depend on the algorithm.

        `by` is one of:
            bfs                            breadth-first search order from `source`
            dijkstra                       weighted shortest path (non-negative `weight`)
            dijkstra_all_pairs             weighted shortest paths between every pair
            astar                          A* shortest path guided by `heuristic`
            bellman_ford                   shortest paths; negative weights allowed
            floyd_warshall                 all-pairs shortest distances
            delta_stepping                 parallel single-source shortest paths
            yens                           the `k` shortest loopless paths
            max_flow                       maximum flow value, capacities from `weight`
            max_flow_edges                 the edges of a maximum flow and their flow
            min_cut                        minimum cut value between `source` and `target`
            min_cut_edges                  the edges of a minimum cut
            min_cost_max_flow              maximum flow of least cost over `cost_property`
            min_cost_max_flow_edges        the edges of a minimum-cost maximum flow
            gomory_hu_tree                 Gomory-Hu tree of all-pairs minimum cuts
            min_steiner_tree               approximate minimum Steiner tree
            prize_collecting_steiner_tree  prize-collecting Steiner tree
            dfs                            depth-first search order from `source`
            random_walk                    seeded random walks of `walk_length` steps
            transitive_closure             every node pair joined by a path

        The maximum-flow, minimum-cut and Gomory-Hu kinds take capacities from `weight` (1 on every relationship when it is absent) and refuse `capacity_property` and `cost_property`; the min-cost kinds take `capacity_property` (1 when absent) and `cost_property` and refuse `weight`.
        """
    def prepare_paths_invocation(
        self,
        source: _NodeSelector | None = None,
        target: _NodeSelector | None = None,
        *,
        by: str,
        via: str | None = None,
        directed: bool = True,
        k: int = 1,
        weight: str | None = None,
        capacity_property: str | None = None,
        cost_property: str | None = None,
        heuristic: str | None = None,
        walk_length: int | None = None,
        seed: int | None = None,
        terminal_uuids: Sequence[str] | None = None,
        prize_property: str | None = None,
    ) -> InvocationDescriptor: ...
    def cluster(
        self,
        label: str,
        *,
        by: str,
        vector_property: str | None = None,
        via: str | None = None,
        directed: bool = False,
        write_property: str | None = None,
    ) -> pyarrow.Table:
        """Assign every node of `label` a community with the catalogued algorithm `by`; a `pyarrow.Table` of `node_uuid`, `community_id` and the label's properties. Without an ontology, a label's properties are those its nodes hold.

        `by` is one of:
            louvain                  Louvain modularity optimisation
            leiden                   Leiden: Louvain with refined, well-connected communities
            label_propagation        each node takes its neighbours' most common label
            speaker_listener         speaker-listener label propagation
            girvan_newman            Girvan-Newman edge removal, best modularity kept
            modularity_optimization  one local-moving phase: Louvain's first level alone
            fastgreedy               fast greedy agglomerative modularity (Clauset-Newman-Moore)
            infomap                  Infomap: minimum description length of a random walk
            leading_eigenvector      Newman's leading-eigenvector division
            walktrap                 Walktrap: agglomeration by 4-step random-walk distances, the walk without self-loops (its communities differ from igraph's)
            spinglass                spin-glass model of community structure
            hdbscan                  HDBSCAN density clustering of `vector_property`
            k_means                  k-means clustering of `vector_property`
            approximate_max_k_cut    approximate maximum k-cut
            components               weakly connected components
            strongly_connected       strongly connected components; with the default directed=False, the weakly connected ones: pass directed=True
            biconnected              biconnected components
            k_core_decomposition     k-core shells

        With `write_property`, each `community_id` is also stored as that node property and published as one write, so a later `MATCH (n:Label) RETURN n.<write_property>` reads it; a property the label already holds as another kind is refused.
        """
    def prepare_cluster_invocation(
        self,
        label: str,
        *,
        by: str,
        vector_property: str | None = None,
        via: str | None = None,
        directed: bool = False,
    ) -> InvocationDescriptor: ...
    def similar(
        self,
        label: str,
        *,
        by: str,
        k: int = 10,
        vector_property: str | None = None,
        via: str | None = None,
    ) -> pyarrow.Table:
        """Pairs of nodes of `label` scored by the catalogued algorithm `by`; a `pyarrow.Table` of `node1_uuid`, `node2_uuid` and `similarity`, at most `k` rows per source node.

        `by` is one of:
            node_similarity           Jaccard similarity of out-neighbour sets
            knn                       k nearest neighbours by cosine of `vector_property`
            filtered_knn              k nearest neighbours among the source's out-neighbours
            filtered_node_similarity  node similarity among the source's out-neighbours
            cosine                    cosine similarity of `vector_property`

        Neighbours follow the relationships in their stored direction, from a node to the nodes its relationships point at; `similar` has no `directed` switch.
        """
    def analyze(
        self,
        label: str | None = None,
        *,
        by: str,
        via: str | None = None,
        directed: bool | None = None,
        weight: str | None = None,
        partition_property: str | None = None,
        k: int | None = None,
        embedding_options: dict[str, Any] | None = None,
    ) -> pyarrow.Table:
        """Answer the structural question `by` over the nodes of `label` (every node when absent); a `pyarrow.Table` whose rows do not depend on load order.

        `directed` defaults to True, except for graphsage; the names marked (directed=False) answer only over relationships taken both ways and refuse `directed=True`, the default: pass `directed=False` to run them.

        `by` is one of:
            minimum_spanning_tree      minimum spanning forest by `weight` (directed=False)
            maximum_spanning_tree      maximum spanning forest by `weight` (directed=False)
            minimum_k_spanning_tree    minimum spanning trees of `k` nodes (directed=False)
            topological_sort           a topological order of a directed acyclic graph
            is_dag                     whether the graph is a directed acyclic graph
            find_cycles                the simple cycles
            dag_longest_path           longest path of a DAG by hop count
            dag_longest_path_weighted  longest path of a DAG by `weight`
            node_coloring              greedy node colouring (directed=False)
            edge_coloring              greedy edge colouring (directed=False)
            chromatic_number           the chromatic number (directed=False)
            k1_coloring                distance-1 colouring by iterated speculation (directed=False)
            max_weight_matching        maximum-weight matching (blossom) (directed=False)
            max_cardinality_matching   maximum-cardinality matching (directed=False)
            max_bipartite_matching     maximum bipartite matching (directed=False)
            euler_circuit              an Euler circuit
            euler_path                 an Euler path
            has_euler_circuit          whether an Euler circuit exists
            has_euler_path             whether an Euler path exists
            is_planar                  whether the graph is planar (directed=False)
            articulation_points        the nodes whose removal disconnects the graph (directed=False)
            bridges                    the edges whose removal disconnects the graph (directed=False)
            triangle_count             number of triangles (directed=False)
            conductance                conductance of each part of `partition_property` (directed=False)
            modularity                 modularity of `partition_property` (directed=False)
            transitivity               global clustering coefficient (directed=False)
            triad_census               counts of the 16 directed triad types
            dyad_census                counts of mutual, asymmetric and null dyads
            count_automorphisms        size of the automorphism group
            node2vec                   node2vec embeddings (`embedding_options`)
            graphsage                  GraphSAGE embeddings (`embedding_options`) (directed=False)
            fast_random_projection     fast random projection embeddings (`embedding_options`)
            hashgnn                    HashGNN embeddings (`embedding_options`)
        """
    def prepare_analyze_invocation(
        self,
        label: str | None = None,
        *,
        by: str,
        via: str | None = None,
        directed: bool | None = None,
        weight: str | None = None,
        partition_property: str | None = None,
        k: int | None = None,
        embedding_options: dict[str, Any] | None = None,
    ) -> InvocationDescriptor: ...
    def invoke_descriptor(self, descriptor: InvocationDescriptor) -> pyarrow.Table: ...
    def invoke_descriptor_bytes(self, descriptor: bytes) -> pyarrow.Table: ...
    def invoke_recorded(
        self,
        *,
        operation_uuid: _UuidLike,
        run_uuid: _UuidLike,
        descriptor: InvocationDescriptor,
        actor_uuid: _UuidLike | None = None,
        cancellation: CancellationToken | None = None,
    ) -> RecordedAlgorithmResult: ...

    # `space` names an embedding space by its alias or, when no alias has that name, the
    # vectors `index(label, node=..., vector=..., space=...)` stored for the label under it.
    def find(
        self,
        query: str | None = None,
        *,
        label: str | None = None,
        vector: Sequence[float] | None = None,
        similar_to: _NodeSelector | None = None,
        semantic_query: str | None = None,
        limit: int = 10,
        space: str | None = None,
        force_stale: bool = False,
        rerank: dict[str, Any] | None = None,
        suppress_rerank_advisory: bool = False,
    ) -> pyarrow.Table:
        """Text + vector hybrid search. Returns a `pyarrow.Table`.

        Ranks the nodes of `label` by full text (`query`), by exact cosine over the embedding
        space `space` (`vector`, `similar_to`, or `semantic_query` under a provider session), or
        by both fused by reciprocal rank. The table holds `node_uuid`, the members' properties,
        `score` and `matched_on`.

        The text query is the OR of its distinct terms: quotes and operators are not syntax.
        A term matches a whole word, case aside, with no stemming ("graph" does not find
        "graphs").
        It reads the text index over all of the label's string properties, which
        `index(label, rebuild=False)` builds and publishes; an index over a subset of them is
        not the one `find` reads. The first call of a process checks that index and the space's
        vectors whole, once. A space from `publish_caller_embeddings` turns
        "substantially_stale" at any graph write (to its label or any other: the engine cannot
        prove that a write elsewhere left the vectors' source alone) and is refused until it is published
        again, unless `force_stale=True` serves it with a `RuntimeWarning`."""
    # Indexes and capabilities.
    def index(self, label: str, **kwargs: Any) -> _TextIndexReport | None:
        """Build, reuse, or replace one graph-native text/vector search index.

        The text form takes the keywords `properties` (a sequence of the label's string properties, or None for all of them, which is the index `find` reads) and `rebuild` (bool: True builds the index again even when the one published is current); it publishes the index and returns its report, a dict.

        The vector form takes all three keywords `node` (a `NodeHandle`, its UUID, or a dict of property values that names one node), `vector` (a sequence of floats) and `space` (str); it stores that node's vector in the label's index for the space and returns None.

        The two forms do not mix, and any other keyword is refused. The legacy no-keyword call `index("adjacency")` remains compatible and builds the adjacency index; new code should use `index_adjacency()`.
        """
    def index_adjacency(self) -> _AdjacencyReport: ...
    def inspect_adjacency(self) -> _AdjacencyReport: ...
    def inspect_text_index(
        self, label: str, *, properties: Sequence[str] | None = None
    ) -> _TextIndexReport: ...
    def rebuild_adjacency(
        self, *, cancellation: CancellationToken | None = None
    ) -> _AdjacencyReport: ...
    def enable_capability(
        self,
        *,
        operation_uuid: str,
        capability_id: str,
        capability_version: int,
        actor_uuid: str | None = None,
    ) -> pyarrow.Table: ...
    def project_capabilities(self) -> pyarrow.Table: ...

    # Algorithm runs. A list_* method answers one page as a table.
    def algorithm_run(
        self, run_uuid: _UuidLike, *, cancellation: CancellationToken | None = None
    ) -> pyarrow.Table: ...
    def list_algorithm_runs(
        self,
        *,
        algorithm: str | None = None,
        limit: int = 100,
        after: str | None = None,
        cancellation: CancellationToken | None = None,
    ) -> pyarrow.Table: ...
    def algorithm_run_events(
        self,
        run_uuid: _UuidLike,
        *,
        limit: int = 100,
        after: str | None = None,
        cancellation: CancellationToken | None = None,
    ) -> pyarrow.Table: ...

    # Assertions and evidence.
    def create_assertion(
        self,
        *,
        operation_uuid: str,
        assertion_uuid: str,
        claim: str,
        graph_refs: list[_GraphRef],
        actor_uuid: str | None = None,
    ) -> pyarrow.Table:
        """Atomically create one immutable analytical assertion.

        `graph_refs` is a non-empty list of dicts `{"graph_uuid": a node's or relationship's UUID as text, "graph_kind": "node" or "edge", "role": "subject", "object" or "context", "ordinal": 0, 1, ... counted from 0 within each role}`; the knowledge capability must be enabled first.

        Every UUID argument is text (`str(uuid7())` for a new one); the answer is a one-row `pyarrow.Table`.
        """
    def assertion(
        self, assertion_uuid: str, *, cancellation: CancellationToken | None = None
    ) -> pyarrow.Table: ...
    def list_assertions(
        self,
        *,
        graph_uuid: str | None = None,
        limit: int = 100,
        after: str | None = None,
        cancellation: CancellationToken | None = None,
    ) -> pyarrow.Table: ...
    def assertion_graph_refs(
        self,
        assertion_uuid: str,
        *,
        limit: int = 100,
        after: str | None = None,
        cancellation: CancellationToken | None = None,
    ) -> pyarrow.Table: ...
    def attach_evidence(
        self,
        *,
        operation_uuid: str,
        evidence_uuid: str,
        assertion_uuid: str,
        source_uuid: str,
        source_kind: str,
        role: str,
        weight: float | None = None,
        actor_uuid: str | None = None,
    ) -> pyarrow.Table:
        """Atomically attach one immutable evidence link.

        `source_kind` is "document", "observation", "graph_node" or "graph_edge" (the last two name a node or relationship of the graph by `source_uuid`); `role` is "supports", "contradicts" or "context"; `weight`, when given, lies in [0, 1].

        Every UUID argument is text (`str(uuid7())` for a new one); the answer is a one-row `pyarrow.Table`.
        """
    def create_assertion_with_evidence(
        self,
        *,
        operation_uuid: str,
        assertion_uuid: str,
        claim: str,
        graph_refs: list[_GraphRef],
        evidence: list[_EvidenceItem],
        actor_uuid: str | None = None,
    ) -> pyarrow.Table:
        """Atomically create one assertion and a non-empty evidence bundle.

        `graph_refs` is a non-empty list of dicts `{"graph_uuid": a node's or relationship's UUID as text, "graph_kind": "node" or "edge", "role": "subject", "object" or "context", "ordinal": 0, 1, ... counted from 0 within each role}`; the knowledge capability must be enabled first. `evidence` is a non-empty list of dicts `{"evidence_uuid", "source_uuid", "source_kind", "role"}` with an optional `"weight"`, as `attach_evidence` takes them.

        Every UUID argument is text (`str(uuid7())` for a new one); the answer is a one-row `pyarrow.Table`.
        """
    def evidence_link(
        self, evidence_uuid: str, *, cancellation: CancellationToken | None = None
    ) -> pyarrow.Table: ...
    def list_evidence_links(
        self,
        *,
        assertion_uuid: str | None = None,
        source_uuid: str | None = None,
        limit: int = 100,
        after: str | None = None,
        cancellation: CancellationToken | None = None,
    ) -> pyarrow.Table: ...

    # Reasoning and confidence.
    def record_reasoning(
        self,
        *,
        operation_uuid: str,
        reasoning_uuid: str,
        assertion_uuid: str,
        kind: str,
        content_format: str,
        content: bytes,
        provenance_uuid: str,
        supersedes_reasoning_uuid: str | None = None,
        actor_uuid: str | None = None,
    ) -> pyarrow.Table:
        """Atomically append one immutable reasoning record.

        `kind` is "evidence_interpretation", "logical_inference", "methodological_note" or "decision_rationale"; `content_format` is "text/plain", "text/markdown" or "application/json", and `content` the content's bytes (`text.encode()`). The epistemic capability must be enabled. `provenance_uuid` names the provenance event the record is filed under, as text: the `provenance_uuid` of a knowledge record's row (`create_assertion` answers one), read as `str(uuid.UUID(bytes=value))`; `list_provenance_history()` lists them.

        Every UUID argument is text (`str(uuid7())` for a new one); the answer is a one-row `pyarrow.Table`.
        """
    def reasoning(
        self, reasoning_uuid: str, *, cancellation: CancellationToken | None = None
    ) -> pyarrow.Table: ...
    def list_reasoning(
        self,
        *,
        assertion_uuid: str | None = None,
        limit: int = 100,
        after: str | None = None,
        cancellation: CancellationToken | None = None,
    ) -> pyarrow.Table: ...
    def assess_confidence(
        self,
        *,
        operation_uuid: str,
        confidence_uuid: str,
        assertion_uuid: str,
        policy: Literal["explicit", "conservative_min"],
        value: float | None = None,
        input_confidence_uuids: Sequence[str] | None = None,
        actor_uuid: str | None = None,
    ) -> pyarrow.Table:
        """Atomically record one immutable confidence assessment.

        `policy` is "explicit", with `value` in [0, 1], or "conservative_min", the least value of the assessments `input_confidence_uuids` names.

        Every UUID argument is text (`str(uuid7())` for a new one); the answer is a one-row `pyarrow.Table`.
        """
    def confidence_assessment(
        self, confidence_uuid: str, *, cancellation: CancellationToken | None = None
    ) -> pyarrow.Table: ...
    def list_confidence_assessments(
        self,
        *,
        assertion_uuid: str | None = None,
        limit: int = 100,
        after: str | None = None,
        cancellation: CancellationToken | None = None,
    ) -> pyarrow.Table: ...
    def confidence_inputs(
        self,
        confidence_uuid: str,
        *,
        limit: int = 100,
        after: str | None = None,
        cancellation: CancellationToken | None = None,
    ) -> pyarrow.Table: ...

    # Assertion status and supersession.
    def record_assertion_status(
        self,
        *,
        operation_uuid: str,
        status_event_uuid: str,
        assertion_uuid: str,
        status: str,
        provenance_uuid: str,
        confidence_uuid: str | None = None,
        reasoning_uuid: str | None = None,
        actor_uuid: str | None = None,
    ) -> pyarrow.Table:
        """Append one explicit assertion-status event.

        `status` is one of "hypothesis", "supported", "refuted", "disputed" or "retracted" ("superseded" comes from `supersede_assertion`). `provenance_uuid` names the provenance event the record is filed under, as text: the `provenance_uuid` of a knowledge record's row (`create_assertion` answers one), read as `str(uuid.UUID(bytes=value))`; `list_provenance_history()` lists them.

        Every UUID argument is text (`str(uuid7())` for a new one); the answer is a one-row `pyarrow.Table`.
        """
    def create_assertion_with_status(
        self,
        *,
        operation_uuid: str,
        assertion_uuid: str,
        claim: str,
        graph_refs: list[_GraphRef],
        status_event_uuid: str,
        status: str,
        actor_uuid: str | None = None,
    ) -> pyarrow.Table:
        """Atomically create one assertion and its first explicit status.

        `graph_refs` is a non-empty list of dicts `{"graph_uuid": a node's or relationship's UUID as text, "graph_kind": "node" or "edge", "role": "subject", "object" or "context", "ordinal": 0, 1, ... counted from 0 within each role}`; the knowledge capability must be enabled first. `status` is one of "hypothesis", "supported", "refuted", "disputed" or "retracted".

        Every UUID argument is text (`str(uuid7())` for a new one); the answer is a one-row `pyarrow.Table`.
        """
    def assertion_status(self, assertion_uuid: str) -> pyarrow.Table: ...
    def list_assertion_status(
        self,
        *,
        assertion_uuid: str | None = None,
        limit: int = 100,
        after: str | None = None,
        cancellation: CancellationToken | None = None,
    ) -> pyarrow.Table: ...
    def supersede_assertion(
        self,
        *,
        operation_uuid: str,
        supersession_uuid: str,
        prior_assertion_uuid: str,
        replacement_assertion_uuid: str,
        status_event_uuid: str,
        reasoning_uuid: str,
        provenance_uuid: str,
        actor_uuid: str | None = None,
    ) -> pyarrow.Table: ...
    def list_assertion_supersessions(
        self,
        *,
        prior_assertion_uuid: str | None = None,
        replacement_assertion_uuid: str | None = None,
        limit: int = 100,
        after: str | None = None,
        cancellation: CancellationToken | None = None,
    ) -> pyarrow.Table: ...
    # Provenance, validity and the epistemic snapshot. Times are microseconds since the epoch.
    def provenance_event(
        self, provenance_uuid: str, *, cancellation: CancellationToken | None = None
    ) -> pyarrow.Table: ...
    def list_provenance_history(
        self,
        *,
        subject_uuid: str | None = None,
        operation_uuid: str | None = None,
        limit: int = 100,
        after: str | None = None,
        cancellation: CancellationToken | None = None,
    ) -> pyarrow.Table: ...
    def record_assertion_validity(
        self,
        *,
        operation_uuid: str,
        validity_event_uuid: str,
        assertion_uuid: str,
        provenance_uuid: str,
        valid_from: int | None = None,
        valid_to: int | None = None,
        reasoning_uuid: str | None = None,
        actor_uuid: str | None = None,
    ) -> pyarrow.Table:
        """Append one immutable assertion valid-time event.

        `valid_from` and `valid_to` are microseconds since 1970-01-01 UTC, as an int (`time.time_ns() // 1000` is now); None leaves that end open, and the interval is half-open. The valid_time capability must be enabled. `provenance_uuid` names the provenance event the record is filed under, as text: the `provenance_uuid` of a knowledge record's row (`create_assertion` answers one), read as `str(uuid.UUID(bytes=value))`; `list_provenance_history()` lists them.

        Every UUID argument is text (`str(uuid7())` for a new one); the answer is a one-row `pyarrow.Table`.
        """
    def list_assertion_validity(
        self,
        *,
        assertion_uuid: str | None = None,
        limit: int = 100,
        after: str | None = None,
        cancellation: CancellationToken | None = None,
    ) -> pyarrow.Table: ...
    def epistemic_snapshot(self, *, transaction_cutoff: int) -> pyarrow.Table:
        """Reconstruct one deterministic transaction-time snapshot of the knowledge layer.

        `transaction_cutoff` is microseconds since 1970-01-01 UTC, as an int (`time.time_ns() // 1000` is now); the snapshot holds what was recorded up to it. A count of seconds (`int(time.time())`) is an instant in January 1970, before anything was recorded: it is not refused, and answers an empty snapshot.
        """
    def apply_valid_time(self, *, transaction_cutoff: int, valid_time: int) -> pyarrow.Table:
        """Apply valid time after resolving the mandatory transaction-time cutoff.

        `transaction_cutoff` and `valid_time` are microseconds since 1970-01-01 UTC, as an int (`time.time_ns() // 1000` is now). Seconds (`int(time.time())`) are not refused: as a cutoff they name an instant in January 1970, before anything was recorded, and answer no rows.
        """
    # Hypotheses and belief projections.
    def create_hypothesis_group(
        self,
        *,
        operation_uuid: str,
        group_uuid: str,
        question_key: str,
        provenance_uuid: str,
        actor_uuid: str | None = None,
    ) -> pyarrow.Table: ...
    def record_hypothesis_membership(
        self,
        *,
        operation_uuid: str,
        membership_event_uuid: str,
        group_uuid: str,
        assertion_uuid: str,
        action: str,
        reasoning_uuid: str,
        provenance_uuid: str,
        actor_uuid: str | None = None,
    ) -> pyarrow.Table:
        """Append one explicit hypothesis-membership event.

        `action` is "added" or "removed"; `reasoning_uuid` names a reasoning record of the same assertion. `provenance_uuid` names the provenance event the record is filed under, as text: the `provenance_uuid` of a knowledge record's row (`create_assertion` answers one), read as `str(uuid.UUID(bytes=value))`; `list_provenance_history()` lists them.

        Every UUID argument is text (`str(uuid7())` for a new one); the answer is a one-row `pyarrow.Table`.
        """
    def record_hypothesis_selection(
        self,
        *,
        operation_uuid: str,
        selection_event_uuid: str,
        group_uuid: str,
        reasoning_uuid: str,
        provenance_uuid: str,
        selected_assertion_uuid: str | None = None,
        actor_uuid: str | None = None,
    ) -> pyarrow.Table: ...
    def remove_hypothesis_member(
        self,
        *,
        operation_uuid: str,
        membership_event_uuid: str,
        selection_event_uuid: str,
        group_uuid: str,
        assertion_uuid: str,
        reasoning_uuid: str,
        provenance_uuid: str,
        selected_assertion_uuid: str | None = None,
        actor_uuid: str | None = None,
    ) -> pyarrow.Table: ...
    def list_hypothesis_groups(
        self,
        *,
        question_key: str | None = None,
        limit: int = 100,
        after: str | None = None,
        cancellation: CancellationToken | None = None,
    ) -> pyarrow.Table: ...
    def list_hypothesis_membership(
        self,
        *,
        group_uuid: str | None = None,
        assertion_uuid: str | None = None,
        limit: int = 100,
        after: str | None = None,
        cancellation: CancellationToken | None = None,
    ) -> pyarrow.Table: ...
    def list_hypothesis_selection(
        self,
        *,
        group_uuid: str | None = None,
        limit: int = 100,
        after: str | None = None,
        cancellation: CancellationToken | None = None,
    ) -> pyarrow.Table: ...
    def hypothesis_members(self, group_uuid: str) -> pyarrow.Table: ...
    def hypothesis_selection(self, group_uuid: str) -> pyarrow.Table: ...
    def resolve_belief_projection(
        self,
        *,
        transaction_cutoff: int,
        included_statuses: Sequence[str],
        statusless: str,
        supersession_branches: str,
        hypotheses: str,
        valid_time: int | None = None,
    ) -> ResolvedBeliefProjection:
        """Resolve an explicit belief policy into an opaque graph-only projection.

        `transaction_cutoff` and `valid_time` are microseconds since 1970-01-01 UTC, as an int (`time.time_ns() // 1000` is now); a count of seconds (`int(time.time())`) is an instant in January 1970, before anything was recorded, and is not refused. `included_statuses` lists statuses among "hypothesis", "supported", "refuted", "disputed" or "retracted" and "superseded"; `statusless` is "reject", "exclude" or "include"; `supersession_branches` "reject" or "include_all_leaves"; `hypotheses` "require_selected", "exclude_unselected_group" or "include_all_current_members".
        """
    def invoke_resolved_recorded(
        self,
        *,
        projection: ResolvedBeliefProjection,
        operation_uuid: str,
        run_uuid: str,
        attachment_uuid: str,
        descriptor: InvocationDescriptor,
        actor_uuid: str | None = None,
        cancellation: CancellationToken | None = None,
    ) -> ResolvedRecordedAlgorithmResult: ...
    def attach_resolved_run(
        self,
        *,
        projection: ResolvedBeliefProjection,
        operation_uuid: str,
        attachment_uuid: str,
        run_uuid: str,
        descriptor: InvocationDescriptor,
        actor_uuid: str | None = None,
    ) -> pyarrow.Table: ...
    # Checkpoints.
    def checkpoint(
        self,
        *,
        name: str,
        idempotency_key: str,
        description: str | None = None,
        actor_uuid: str | None = None,
    ) -> pyarrow.Table: ...
    def open_checkpoint(self, name: str) -> CheckpointView: ...
    def list_checkpoints(
        self,
        *,
        limit: int = 100,
        after: str | None = None,
        cancellation: CancellationToken | None = None,
    ) -> pyarrow.Table: ...
    def delete_checkpoint(
        self, *, name: str, idempotency_key: str, actor_uuid: str | None = None
    ) -> pyarrow.Table: ...
    def revert_to_checkpoint(
        self, *, name: str, reason: str, idempotency_key: str, actor_uuid: str | None = None
    ) -> pyarrow.Table: ...
    def diff_checkpoints(
        self,
        *,
        from_checkpoint: str | None = None,
        to_checkpoint: str | None = None,
        scope: Literal[
            "summary",
            "graph",
            "ontology",
            "configuration",
            "capabilities",
            "provenance",
            "knowledge",
            "epistemic",
            "all",
        ] = "summary",
        detail: Literal["summary", "records"] = "summary",
        limit: int = 100,
        after: str | None = None,
        cancellation: CancellationToken | None = None,
    ) -> pyarrow.Table: ...
    # Ontologies.
    def load_ontology(self, path: str) -> None: ...
    def validate_ontology(self, document: Any) -> dict[str, Any]: ...
    def adopt_ontology(
        self,
        path: str,
        mode: Literal["advisory", "strict"],
        *,
        operation_uuid: str,
        actor_uuid: str | None = None,
    ) -> None: ...
    def clear_ontology(self, *, operation_uuid: str, actor_uuid: str | None = None) -> None: ...
    def workspace_ontology(self) -> dict[str, Any]: ...
    def export_ontology(
        self,
        source: Literal["suggested", "loaded", "adopted"],
        destination: str,
        format: Literal["yaml", "json"],
        *,
        document: Any = None,
    ) -> None: ...
    def inspect_runtime_catalog(self) -> dict[str, Any]: ...
    def suggest_ontology(self, ontology_id: str, version: str) -> dict[str, Any]:
        """Suggest a conservative, explicitly non-authoritative ontology draft: the labels of the runtime catalog as entity types, each of their properties typed utf8 (nullable, single values), and no relation types, which it lists as omitted."""
    # Embedding spaces.
    def embedding_space(self, name: str | None = None) -> dict[str, Any]: ...
    def embedding_spaces(self) -> list[dict[str, Any]]: ...
    def bind_embedding_space_alias(
        self, name: str, compatibility_id: str, *, replace: bool = False
    ) -> dict[str, Any]: ...
    def remove_embedding_space_alias(self, name: str) -> bool: ...
    def delete_embedding_space(self, name: str | None = None) -> bool: ...
    def set_default_embedding_space(self, name: str | None = None) -> dict[str, Any] | None: ...
    def inspect_embedding_space_freshness(
        self, name: str | None = None, *, force_stale: bool = False
    ) -> dict[str, Any]: ...
    def publish_caller_embeddings(
        self,
        name: str,
        rows: list[dict[str, Any]],
        *,
        dimensions: int,
        source_projection: dict[str, Any],
        contract_version: str = "knotwright_binding_caller_v1",
        normalization: Literal["none", "l2"] = "none",
        replace: bool = False,
    ) -> str:
        """Atomically publish one complete caller-supplied UUID/vector generation.
        rows: a list of {"node": UUID text | NodeHandle | {label, property, value}, "vector": [floats]}.
        source_projection: a non-empty dict that says how the vectors were derived from the
        graph, such as {"label": "Doc", "properties": ["body"]}. Keys are str; values are JSON
        values (str, int, float, bool, None, list, dict), with no empty str anywhere and no key
        reserved for run records or secrets ("timestamp", "alias", "api_key", "token", ...).
        It is recorded as given in the space's compatibility descriptor, beside `dimensions`,
        `normalization` and `contract_version`: the same values publish into the same space
        (its compatibility lineage), another value makes a new space, and an alias `name` that
        names another space moves to it only with replace=True.
        Returns the space's compatibility_id. Ctrl-C stops the call with nothing published
        until the new generation is made active; from then on the call completes and answers."""
    def publish_m18_embeddings(
        self,
        name: str,
        result: pyarrow.Table,
        *,
        algorithm: str,
        algorithm_version: str,
        dimensions: int,
        input_recipe: dict[str, Any],
        source_projection: dict[str, Any],
        hyperparameters: dict[str, Any] | None = None,
        normalization: Literal["none", "l2"] = "none",
        replace: bool = False,
    ) -> str: ...
    def embedding_refresh_project_policy(self) -> dict[str, Any]: ...
    def set_embedding_refresh_project_policy(
        self, *, proactive: bool, debounce_millis: int, max_concurrent_jobs: int
    ) -> dict[str, Any]: ...
    def set_embedding_refresh_space_policy(
        self,
        name: str | None = None,
        *,
        proactive: bool | None = None,
        debounce_millis: int | None = None,
        clear: bool = False,
    ) -> dict[str, Any]: ...
    def inspect_embedding_refresh(self, name: str | None = None) -> dict[str, Any]: ...
    def configure_openrouter(
        self,
        credential: str,
        *,
        origin: str,
        model: str,
        revision: str = "unavailable",
        response_contract_version: str = "v1",
        capabilities: list[
            Literal["document_embeddings", "query_embeddings", "candidate_reranking"]
        ]
        | None = None,
        max_input_tokens: int = 1000000,
        transport_timeout_millis: int = 30000,
        estimated_cost_microunits_per_token: int = 1,
    ) -> None: ...
    def inspect_provider_embedding_plan(
        self,
        name: str,
        label: str,
        properties: list[str],
        *,
        dimensions: int,
        normalization: Literal["none", "l2"] = "none",
        replace: bool = False,
    ) -> dict[str, Any]: ...
    def publish_provider_embeddings(
        self,
        name: str,
        label: str,
        properties: list[str],
        *,
        dimensions: int,
        normalization: Literal["none", "l2"] = "none",
        replace: bool = False,
    ) -> dict[str, Any]: ...

@final
class ResolvedBeliefProjection:
    @property
    def graph_content_fingerprint(self) -> str: ...
    @property
    def policy_bytes(self) -> bytes: ...
    @property
    def policy_fingerprint(self) -> str: ...
    @property
    def snapshot_fingerprint(self) -> str: ...
    @property
    def source_generation_uuid(self) -> str: ...
    @property
    def source_record_uuids(self) -> list[str]: ...
    @property
    def transaction_cutoff(self) -> int: ...
    @property
    def valid_time(self) -> int | None: ...
    @property
    def valid_time_fingerprint(self) -> str | None: ...
    def prepare_rank_invocation(
        self, label: str, *, by: str, via: str | None = None, directed: bool = True
    ) -> InvocationDescriptor: ...
    def prepare_paths_invocation(
        self,
        source: _NodeSelector | None = None,
        target: _NodeSelector | None = None,
        *,
        by: str,
        via: str | None = None,
        directed: bool = True,
        k: int = 1,
        weight: str | None = None,
        capacity_property: str | None = None,
        cost_property: str | None = None,
        heuristic: str | None = None,
        walk_length: int | None = None,
        seed: int | None = None,
        terminal_uuids: Sequence[str] | None = None,
        prize_property: str | None = None,
    ) -> InvocationDescriptor: ...
    def prepare_cluster_invocation(
        self,
        label: str,
        *,
        by: str,
        vector_property: str | None = None,
        via: str | None = None,
        directed: bool = False,
    ) -> InvocationDescriptor: ...
    def prepare_analyze_invocation(
        self,
        label: str | None = None,
        *,
        by: str,
        via: str | None = None,
        directed: bool = True,
        weight: str | None = None,
        partition_property: str | None = None,
        k: int | None = None,
    ) -> InvocationDescriptor: ...
    def prepare_similar_invocation(
        self,
        label: str,
        *,
        by: str,
        k: int = 10,
        vector_property: str | None = None,
        via: str | None = None,
    ) -> InvocationDescriptor: ...


@final
class ResolvedRecordedAlgorithmResult:
    @property
    def attachment(self) -> pyarrow.Table | None: ...
    @property
    def attachment_error_code(self) -> str | None: ...
    @property
    def attachment_state(self) -> Literal["attached", "attachment_failed"]: ...
    @property
    def attachment_uuid(self) -> str: ...
    @property
    def result(self) -> pyarrow.Table: ...
    @property
    def run_uuid(self) -> str: ...

@final
class CheckpointView:
    @property
    def checkpoint_uuid(self) -> str: ...
    @property
    def generation_uuid(self) -> str: ...
    def execute(self, query: str) -> pyarrow.Table: ...
    def project_capabilities(self) -> pyarrow.Table: ...
    def inspect_adjacency(self) -> _AdjacencyReport: ...

class KnotWrightError(Exception):
    # The stable error code, e.g. "KW_PARSE".
    code: str

class ParseError(KnotWrightError):
    # (offset, length) of the offending range, in bytes of the UTF-8 query text.
    span: tuple[int, int]

class PlanError(KnotWrightError):
    span: tuple[int, int]

class ExecutionError(KnotWrightError): ...
class StorageError(KnotWrightError): ...
class LifecycleError(KnotWrightError): ...
class ValidationError(KnotWrightError): ...
class OntologyError(KnotWrightError): ...
