"""One-expansion patterns the adjacency answers counts for: both directions and either, any
type, labels at either end or both, a second relationship type, and labels or a type no entity
carries."""

ONE_HOP_PATTERNS = [
    "(x)-[:R]->(y)",
    "(x)<-[:R]-(y)",
    "(x)-[:R]-(y)",
    "(x)-[]->(y)",
    "(x)-[]-(y)",
    "(x:P)-[:R]->(y:P)",
    "(x:Q)-[:R]-(y)",
    "(x)-[:R]->(y:Q)",
    "(x:P:Q)-[]-(y:P:Q)",
    "(x)-[:S]-(y)",
    "(x:Nope)-[:R]->(y)",
    "(x)-[:R]->(y:Nope)",
    "(x)-[:Nope]->(y)",
]
