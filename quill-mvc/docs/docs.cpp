// The API documents as the program carries them: the resource listing, and
// the declarations keyed by resource path with paths relative to it (the
// base path and the full paths are filled in at start-up).
#include "docs/doc.hpp"

namespace docs {

const std::string_view kResourceListing = R"json({
    "apiVersion": "1.0.0",
    "swaggerVersion": "1.2",
    "apis": [
        {
            "path": "/post",
            "description": "Operations about Post\n"
        }
    ],
    "info": {
        "title": "quill-mvc post API",
        "description": "This document is generated automatically from the annotations of the post service's controllers.",
        "contact": "quill@example.org",
        "termsOfServiceUrl": "https://example.org/quill/terms/",
        "license": "Apache License, Version 2.0"
    }
})json";

const std::string_view kDeclarations = R"json({
    "/post": {
        "apiVersion": "1.0.0",
        "swaggerVersion": "1.2",
        "basePath": "",
        "resourcePath": "/post",
        "produces": [
            "application/json",
            "application/xml",
            "text/plain",
            "text/html"
        ],
        "apis": [
            {
                "path": "/",
                "description": "",
                "operations": [
                    {
                        "httpMethod": "POST",
                        "nickname": "create",
                        "type": "",
                        "summary": "create post",
                        "parameters": [
                            {
                                "paramType": "body",
                                "name": "body",
                                "description": "The Post data",
                                "dataType": "Post",
                                "type": "",
                                "format": "",
                                "allowMultiple": false,
                                "required": true,
                                "minimum": 0,
                                "maximum": 0
                            }
                        ],
                        "responseMessages": [
                            {
                                "code": 200,
                                "message": "models.Posts.Id",
                                "responseModel": ""
                            },
                            {
                                "code": 403,
                                "message": "body is empty",
                                "responseModel": ""
                            }
                        ]
                    }
                ]
            },
            {
                "path": "/:id",
                "description": "",
                "operations": [
                    {
                        "httpMethod": "GET",
                        "nickname": "Get",
                        "type": "",
                        "summary": "find post by id",
                        "parameters": [
                            {
                                "paramType": "path",
                                "name": "id",
                                "description": "the id you want to get",
                                "dataType": "string",
                                "type": "",
                                "format": "",
                                "allowMultiple": false,
                                "required": true,
                                "minimum": 0,
                                "maximum": 0
                            }
                        ],
                        "responseMessages": [
                            {
                                "code": 200,
                                "message": "models.Posts",
                                "responseModel": ""
                            },
                            {
                                "code": 403,
                                "message": ":id is empty",
                                "responseModel": ""
                            }
                        ]
                    }
                ]
            },
            {
                "path": "/:id",
                "description": "",
                "operations": [
                    {
                        "httpMethod": "PUT",
                        "nickname": "update",
                        "type": "",
                        "summary": "update the Post",
                        "parameters": [
                            {
                                "paramType": "path",
                                "name": "id",
                                "description": "The id you want to update",
                                "dataType": "string",
                                "type": "",
                                "format": "",
                                "allowMultiple": false,
                                "required": true,
                                "minimum": 0,
                                "maximum": 0
                            },
                            {
                                "paramType": "body",
                                "name": "body",
                                "description": "The Post data",
                                "dataType": "Posts",
                                "type": "",
                                "format": "",
                                "allowMultiple": false,
                                "required": true,
                                "minimum": 0,
                                "maximum": 0
                            }
                        ],
                        "responseMessages": [
                            {
                                "code": 200,
                                "message": "models.Posts",
                                "responseModel": ""
                            },
                            {
                                "code": 403,
                                "message": ":id is empty",
                                "responseModel": ""
                            }
                        ]
                    }
                ]
            },
            {
                "path": "/:id",
                "description": "",
                "operations": [
                    {
                        "httpMethod": "DELETE",
                        "nickname": "delete",
                        "type": "",
                        "summary": "delete the object",
                        "parameters": [
                            {
                                "paramType": "path",
                                "name": "id",
                                "description": "\"The id you want to delete\"",
                                "dataType": "string",
                                "type": "",
                                "format": "",
                                "allowMultiple": false,
                                "required": true,
                                "minimum": 0,
                                "maximum": 0
                            }
                        ],
                        "responseMessages": [
                            {
                                "code": 200,
                                "message": "success!",
                                "responseModel": ""
                            },
                            {
                                "code": 403,
                                "message": "id is empty",
                                "responseModel": ""
                            }
                        ]
                    }
                ]
            }
        ]
    }
})json";

}  // namespace docs
