"""Checks docs/backend-api.yaml: YAML that parses, OpenAPI 3, references that resolve, and the
thirteen operations and the two of the password-reset page by their operation ids."""
import sys

import yaml

OPERATIONS = {
    "LoginWithDeviceKey", "LoginWithEmail", "LoginWithSocialToken", "RegisterWithEmail",
    "LinkSocialAccount", "SetDisplayName", "GetRecord", "UpdateRecord", "GetFriends", "AddFriend",
    "RemoveFriend", "SendRecoveryEmail", "GetRoomServiceToken",
    "ShowPasswordResetPage", "ResetPassword",
}


def resolve(doc, node):
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "$ref":
                target = doc
                for part in value.lstrip("#/").split("/"):
                    target = target[part]  # KeyError: a dangling reference
            else:
                resolve(doc, value)
    elif isinstance(node, list):
        for value in node:
            resolve(doc, value)


def main(path):
    with open(path, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    assert str(doc["openapi"]).startswith("3."), "not OpenAPI 3"
    resolve(doc, doc)
    ids = {op["operationId"] for item in doc["paths"].values() for key, op in item.items()
           if key in ("get", "put", "post", "patch", "delete")}
    assert ids == OPERATIONS, f"operations differ: {sorted(ids ^ OPERATIONS)}"
    print(f"{path}: OpenAPI {doc['openapi']}, {len(ids)} operations")


if __name__ == "__main__":
    main(sys.argv[1])
