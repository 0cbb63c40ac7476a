"""A project for the knowledge-verb tests: two nodes joined by one edge and the knowledge,
provenance and epistemic capabilities, with the small readers the tests share."""
import uuid

from knotwright import _knotwright_rs as native

EVIDENCE_COLUMNS = ["evidence_uuid", "assertion_uuid", "source_uuid", "source_kind", "role",
                    "weight", "provenance_uuid", "recorded_at", "contract_version"]
STATUS_COLUMNS = ["status_event_uuid", "assertion_uuid", "status", "confidence_uuid",
                  "reasoning_uuid", "provenance_uuid", "recorded_at", "contract_version"]
REASONING_COLUMNS = ["reasoning_uuid", "assertion_uuid", "kind", "content_format", "content",
                     "supersedes_reasoning_uuid", "provenance_uuid", "recorded_at",
                     "contract_version"]
ASSESSMENT_COLUMNS = ["confidence_uuid", "assertion_uuid", "policy", "policy_version", "value",
                      "provenance_uuid", "recorded_at", "contract_version"]
INPUT_COLUMNS = ["confidence_uuid", "input_confidence_uuid", "input_value", "ordinal",
                 "contract_version"]
SUPERSESSION_COLUMNS = ["supersession_uuid", "prior_assertion_uuid",
                        "replacement_assertion_uuid", "status_event_uuid", "reasoning_uuid",
                        "provenance_uuid", "recorded_at", "contract_version"]
TOKEN_KEY = b"knotwright.next_page_token"
NIL = str(uuid.UUID(int=0))


def new_uuid():
    # Record UUIDs must be version 7.
    value = uuid.uuid4().int & ~(0xF << 76) | (0x7 << 76)
    return str(uuid.UUID(int=value))


def text_of(value):
    return str(uuid.UUID(bytes=value))


class Project:
    def __init__(self, path):
        self.kw = native.KnotWright(str(path))
        for capability in ("knowledge", "provenance", "epistemic"):
            self.kw.enable_capability(operation_uuid=str(uuid.uuid4()),
                                      capability_id=capability, capability_version=1)
        row = self.kw.execute("CREATE (a:Person)-[r:KNOWS]->(b:Person) RETURN a, r, b") \
            .to_pylist()[0]
        self.ada = text_of(row["a"]["node_uuid"])
        self.knows = text_of(row["r"]["edge_uuid"])
        self.bob = text_of(row["b"]["node_uuid"])

    def refs(self):
        return [{"graph_uuid": self.ada, "graph_kind": "node", "role": "subject", "ordinal": 0},
                {"graph_uuid": self.bob, "graph_kind": "node", "role": "object", "ordinal": 0}]

    def assertion(self, actor_uuid=None):
        """A committed assertion: its UUID and the provenance event that created it."""
        row = self.kw.create_assertion(operation_uuid=new_uuid(), assertion_uuid=new_uuid(),
                                       claim="ada knows bob", graph_refs=self.refs(),
                                       actor_uuid=actor_uuid).to_pylist()[0]
        return text_of(row["assertion_uuid"]), text_of(row["provenance_uuid"])

    def reasoning(self, assertion_uuid, provenance_uuid):
        reasoning_uuid = new_uuid()
        self.kw.record_reasoning(operation_uuid=new_uuid(), reasoning_uuid=reasoning_uuid,
                                 assertion_uuid=assertion_uuid, kind="decision_rationale",
                                 content_format="text/markdown", content=b"# why",
                                 provenance_uuid=provenance_uuid)
        return reasoning_uuid


def token_of(table):
    token = (table.schema.metadata or {}).get(TOKEN_KEY)
    return token.decode() if token is not None else None


def current_generation(tmp_path):
    return (tmp_path / "CURRENT").read_bytes()
